#include "frontend/node/rtc/peer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <nice/agent.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "frontend/node/rtc/dcep.h"
#include "frontend/node/rtc/sdp.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/platform/switches.h"

namespace orvik {

namespace {

constexpr const char* kLabel = "orvik-control-v1";
constexpr const char* kProtocol = "orvik-data/1";
constexpr std::size_t kMaxMessage = 16384;
constexpr std::uint64_t kMaxReceived = 2097152;
// A reader that left the loop waiting for room has it read again once this
// much of the receive queue is free.
constexpr std::uint64_t kResumeRoom = kMaxReceived / 4;
constexpr std::size_t kMaxSignals = 128;
constexpr std::uint64_t kMaxSignalBytes = 262144;
constexpr std::uint64_t kSendHigh = 262144;
// With wide writes, a writer held back by a full queue is woken once the
// loop has handed this much of it on to SCTP.
constexpr std::uint64_t kSendLow = kSendHigh / 2;
constexpr std::uint16_t kSctpPort = 5000;
constexpr int kMtu = 1200;
// A DTLS record this long carries a full SCTP packet: data in bulk.
constexpr std::size_t kFullRecord = 1000;
constexpr int kSocketBuffer = 4 << 20;
// One batched send carries at most this many datagrams and bytes (the
// kernel's own limits of a segmented send).
constexpr std::size_t kBatchDatagrams = 64;
constexpr std::size_t kBatchBytes = 65000;

// What node_rtc_batch_counts reports.
std::atomic<std::uint64_t> batched_sends{0};
std::atomic<std::uint64_t> coalesced_reads{0};
std::atomic<std::uint64_t> cut_reads{0};
std::atomic<std::uint64_t> late_reads{0};
// What node_rtc_tick_counts reports.
std::atomic<std::uint64_t> loop_ticks{0};
std::atomic<std::uint64_t> still_ticks{0};

// ORVIK_RTC_BATCH=0 sends every DTLS record with a system call of its own
// and takes datagrams one by one, as libnice does; read for each new peer.
bool batching_enabled() {
  return switch_on("ORVIK_RTC_BATCH");
}

// ORVIK_RTC_WHOLE_READS=0 wakes a reader for every message that comes in
// and hands it at most one message a read, even where it asked for more;
// read for each new peer.
bool whole_reads_enabled() {
  return switch_on("ORVIK_RTC_WHOLE_READS");
}

// ORVIK_RTC_WIDE_WRITES=0 takes one message of a write at a time and wakes
// a waiting writer for each message handed to SCTP; read for each new peer.
bool wide_writes_enabled() {
  return switch_on("ORVIK_RTC_WIDE_WRITES");
}

// ORVIK_RTC_IDLE_TICK=0 runs the SCTP and DTLS timers every 10 ms while a
// peer made with it lives, whatever it does; read for each new peer.
bool idle_tick_enabled() {
  return switch_on("ORVIK_RTC_IDLE_TICK");
}

// The loop's timer: every 10 ms while a peer sets up, shuts down or waits
// for room to send; otherwise every 100 ms, and once more 10 ms after the
// delayed acknowledgement that the last datagram in may have started is
// due. usrsctp's timers are all at least 200 ms long (delayed
// acknowledgement 200 ms, retransmission 1 s or more, heartbeats 30 s),
// so on a channel standing still they fire late by 100 ms at most.
constexpr std::int64_t kBusyWaitUs = 10000;
constexpr std::int64_t kStillWaitUs = 100000;

using Clock = std::chrono::steady_clock;

// How long the loop stays awake after data moved in bulk (ORVIK_RTC_AWAKE),
// and how long a peer counts as moving data in bulk after a full-sized
// record came in or more than one message went out at once.
constexpr std::chrono::microseconds kAwake{200};
constexpr std::chrono::milliseconds kBulkSpell{5};

// ORVIK_RTC_AWAKE=0: the loop sleeps as soon as nothing is ready, whatever
// a peer made with it carries; read for each new peer.
bool awake_enabled() {
  return switch_on("ORVIK_RTC_AWAKE");
}

[[noreturn]] void invalid(const char* message) { throw Error("INVALID_ARGUMENT", message); }

// The peer's shared state: read and written only under `mutex`.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  Json::Value signals{Json::arrayValue};
  std::deque<std::vector<std::uint8_t>> received;
  // When each message of `received` reached this end (steady clock, ns).
  std::deque<std::int64_t> received_at;
  // When the message of the bytes receive() returned last reached this end.
  std::int64_t last_arrival = -1;
  std::uint64_t received_bytes = 0;
  std::uint64_t read_offset = 0;
  // A reader waits to be woken until this many bytes are queued (or the
  // loop holds its reading back, or the peer ends).
  std::uint64_t reader_wants = 1;
  // The loop stopped reading the SCTP socket for want of room in
  // `received`: what the association takes in stays in the socket, whose
  // window then closes, until the reader frees kResumeRoom bytes.
  bool reading_held = false;
  std::uint64_t signal_bytes = 0;
  bool open = false;
  bool closed = false;
  std::string error;
  bool channel = false;
  // Messages taken by send() and not yet handed to SCTP.
  std::deque<std::vector<std::uint8_t>> outgoing;
  std::uint64_t outgoing_bytes = 0;
  bool drain_scheduled = false;
  std::string local_type = "none";
  std::string remote_type = "none";
  std::string remote_host;

  void fail(const std::string& text) {
    error = text;
    open = false;
    changed.notify_all();
  }
  void check() const {
    if (!error.empty()) throw Error("NODE_CONNECTION_FAILED", error);
    if (closed) throw Error("NODE_CHANNEL_CLOSED", "WebRTC peer is closed");
  }
  void signal(Json::Value value) {
    if (closed) return;
    const std::uint64_t size = encode(value).size();
    if (signals.size() >= kMaxSignals || signal_bytes + size > kMaxSignalBytes) {
      fail("WebRTC signaling queue exceeded its bound");
      return;
    }
    signals.append(std::move(value));
    signal_bytes += size;
    changed.notify_all();
  }
};

void fail_state(const std::weak_ptr<State>& weak, const std::string& text) {
  if (auto state = weak.lock()) {
    std::lock_guard lock(state->mutex);
    state->fail(text);
  }
}

struct Conn;

// The one thread that runs the GLib main context of every peer: ICE, DTLS
// and SCTP, and their timers.
class Loop {
 public:
  static Loop& get() {
    static Loop* loop = new Loop();
    return *loop;
  }
  GMainContext* context() const { return context_; }
  bool on_loop() const { return std::this_thread::get_id() == thread_id_; }

  // Runs `work` on the loop thread and waits for it; its exception passes.
  void run(const std::function<void()>& work) {
    if (on_loop()) {
      work();
      return;
    }
    std::packaged_task<void()> task(work);
    std::future<void> done = task.get_future();
    post([&task] { task(); });
    done.get();
  }
  void post(std::function<void()> work) {
    auto* copy = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        copy, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Loop thread only.
  std::map<std::uintptr_t, std::weak_ptr<Conn>> conns;
  std::uintptr_t next_id = 1;
  std::shared_ptr<Conn> find(std::uintptr_t id) {
    auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second.lock();
  }

  // Loop thread only: the timer is due within `wait_us` at the latest.
  void sooner(std::int64_t wait_us);
  // Loop thread only: data moved; the loop stays awake for a while.
  void stay_awake() { spin_until_ = Clock::now() + kAwake; }
  // How long after a datagram the association may send its delayed
  // acknowledgement (usrsctp's setting, read when the loop starts).
  std::chrono::milliseconds ack_delay{200};

 private:
  Loop();
  GMainContext* context_;
  std::thread::id thread_id_;
  Clock::time_point last_tick_ = Clock::now();
  Clock::time_point spin_until_{};
  GSource* timer_ = nullptr;
  gint64 due_us_ = 0;
  void tick();
};

// The ICE, DTLS and SCTP side of one peer; lives on the loop thread.
struct Conn : std::enable_shared_from_this<Conn> {
  std::uintptr_t id = 0;
  std::weak_ptr<State> state;
  bool offerer = false;
  NiceAgent* agent = nullptr;
  guint stream = 0;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string local_fingerprint;
  std::string remote_fingerprint;
  rtc::Description local;
  bool gathered = false;
  bool remote_applied = false;
  bool described = false;
  bool dtls_client = false;
  bool dtls_started = false;
  bool handshake_done = false;
  int remote_sctp_port = kSctpPort;
  struct socket* sctp = nullptr;
  bool sctp_up = false;
  bool channel_open = false;
  bool channel_exists = false;
  std::uint16_t channel_sid = 0;
  // What one read of the SCTP socket takes: a whole message, or enough of
  // one to see that it is too long.
  std::uint8_t inbox[kMaxMessage + 1];
  std::vector<std::uint8_t> partial;
  bool partial_too_long = false;
  // The SCTP socket refused the front of `outgoing` for want of room: it
  // is offered again once acknowledgements came in.
  bool send_blocked = false;
  bool finished = false;
  const std::uint8_t* in_data = nullptr;
  std::size_t in_len = 0;
  // The selected pair's socket and remote address, once ICE chose them:
  // DTLS records of the data phase go out through them in batches.
  GSocket* socket = nullptr;
  sockaddr_storage remote{};
  socklen_t remote_length = 0;
  bool batch = batching_enabled();
  bool segmented = true;  // the kernel takes segmented sends on this socket
  std::vector<std::uint8_t> pending;
  std::vector<std::uint16_t> pending_sizes;
  // When the last datagram came in.
  Clock::time_point last_in{};
  bool idle_tick = idle_tick_enabled();
  bool wide_writes = wide_writes_enabled();
  bool awake = awake_enabled();
  // The last time this peer moved data in bulk (see kBulkSpell).
  Clock::time_point bulk_at{};
  // After work on data: within a spell of bulk the loop stays awake.
  void moved(bool bulk) {
    if (!awake) return;
    const Clock::time_point now = Clock::now();
    if (bulk) bulk_at = now;
    if (now - bulk_at < kBulkSpell) Loop::get().stay_awake();
  }

  void fail(const std::string& text) { fail_state(state, text); }
  void set_closed() {
    if (auto s = state.lock()) {
      std::lock_guard lock(s->mutex);
      s->open = false;
      s->closed = true;
      s->changed.notify_all();
    }
  }

  void build(const NodeRtcConfig& config);
  void select_pair(const NiceAddress& address);
  bool queue_record(const char* data, int length);
  void flush();
  std::size_t send_run(const std::uint8_t* data, std::size_t size, std::size_t count, std::size_t bytes);
  void describe();
  void apply_remote(const rtc::Description& d, const std::vector<rtc::Candidate>& candidates);
  void add_candidates(const std::vector<rtc::Candidate>& candidates);
  void start_dtls();
  void datagram(const std::uint8_t* data, std::size_t length);
  void record(const std::uint8_t* data, std::size_t length);
  void handshake_step();
  void start_sctp();
  void pull();
  void sctp_data(const std::uint8_t* data, std::size_t length, std::uint16_t sid, std::uint32_t ppid, int flags);
  void notification(const std::uint8_t* data, std::size_t length);
  void message(std::uint16_t sid, std::uint32_t ppid, std::vector<std::uint8_t>&& bytes);
  bool sctp_send(std::uint16_t sid, std::uint32_t ppid, const void* data, std::size_t length);
  void drain();
  void hand_to_sctp();
  void shutdown();
  void teardown();
  bool busy() const;
  std::int64_t wait_us(Clock::time_point now);
  void hurry();
};

// DTLS records go out one datagram per write (those of the data phase
// kept for the next batched send, see queue_record); a read hands over the
// one record `datagram` passes on.
int bio_write(BIO* bio, const char* data, int length) {
  auto* conn = static_cast<Conn*>(BIO_get_data(bio));
  if (conn->queue_record(data, length)) return length;
  if (conn->agent && conn->stream) nice_agent_send(conn->agent, conn->stream, 1, length, data);
  return length;
}
int bio_read(BIO* bio, char* out, int length) {
  auto* conn = static_cast<Conn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (conn->in_len == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const int n = static_cast<int>(std::min<std::size_t>(conn->in_len, static_cast<std::size_t>(length)));
  std::memcpy(out, conn->in_data, static_cast<std::size_t>(n));
  conn->in_len = 0;
  return n;
}
long bio_ctrl(BIO*, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kMtu;
    default:
      return 0;
  }
}
BIO_METHOD* bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvik-ice");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// The CRC32c of outgoing SCTP packets is computed here, with the
// processor's CRC instruction where it has one (usrsctp's table code costs
// about as much as the encryption). Incoming packets are not checked again:
// the DTLS record's authentication already covers every byte of them.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_instruction(const std::uint8_t* p, std::size_t n) {
  std::uint64_t crc = 0xFFFFFFFFu;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    crc = __builtin_ia32_crc32di(crc, word);
  }
  auto c = static_cast<std::uint32_t>(crc);
  for (; n > 0; ++p, --n) c = __builtin_ia32_crc32qi(c, *p);
  return ~c;
}

// How the checksum of a packet is computed: 0 usrsctp's code, 1 the
// instruction, 2 the instruction's value byte-swapped (whichever equals
// usrsctp's own on a sample).
int crc_form = 0;

void choose_crc_form() {
  if (!__builtin_cpu_supports("sse4.2")) return;
  std::uint8_t sample[61];
  for (std::size_t i = 0; i < sizeof sample; ++i) sample[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const std::uint32_t reference = usrsctp_crc32c(sample, sizeof sample);
  const std::uint32_t own = crc32c_instruction(sample, sizeof sample);
  crc_form = own == reference ? 1 : __builtin_bswap32(own) == reference ? 2 : 0;
}

void stamp_checksum(std::uint8_t* packet, std::size_t length) {
  if (length < 12) return;
  std::memset(packet + 8, 0, 4);
  std::uint32_t sum = 0;
  if (crc_form == 0) {
    sum = usrsctp_crc32c(packet, length);
  } else {
    sum = crc32c_instruction(packet, length);
    if (crc_form == 2) sum = __builtin_bswap32(sum);
  }
  std::memcpy(packet + 8, &sum, 4);
}

int sctp_output(void* address, void* buffer, size_t length, uint8_t, uint8_t) {
  auto conn = Loop::get().find(reinterpret_cast<std::uintptr_t>(address));
  if (!conn || !conn->ssl || !conn->handshake_done) return 0;
  stamp_checksum(static_cast<std::uint8_t*>(buffer), length);
  SSL_write(conn->ssl, buffer, static_cast<int>(length));
  return 0;
}

Loop::Loop() {
  context_ = g_main_context_new();
  std::promise<void> started;
  std::thread([this, &started] {
    thread_id_ = std::this_thread::get_id();
    g_main_context_push_thread_default(context_);
    usrsctp_init_nothreads(0, sctp_output, nullptr);
    usrsctp_enable_crc32c_offload();
    choose_crc_form();
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    ack_delay = std::chrono::milliseconds(usrsctp_sysctl_get_sctp_delayed_sack_time_default());
    // A source dispatched at the ready time tick() sets.
    static GSourceFuncs timer_funcs = {
        nullptr, nullptr, [](GSource*, GSourceFunc callback, gpointer data) { return callback(data); },
        nullptr, nullptr, nullptr};
    timer_ = g_source_new(&timer_funcs, sizeof(GSource));
    g_source_set_callback(
        timer_,
        [](gpointer self) -> gboolean {
          static_cast<Loop*>(self)->tick();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    due_us_ = g_get_monotonic_time() + kBusyWaitUs;
    g_source_set_ready_time(timer_, due_us_);
    g_source_attach(timer_, context_);
    started.set_value();
    // While a peer carries data the loop looks for more without sleeping
    // for a short while, so that the datagram or write that follows finds
    // it awake instead of waking it.
    for (;;) {
      if (spin_until_ > Clock::now()) {
        g_main_context_iteration(context_, FALSE);
      } else {
        g_main_context_iteration(context_, TRUE);
      }
    }
  }).detach();
  started.get_future().wait();
}

void Loop::sooner(std::int64_t wait_us) {
  const gint64 due = g_get_monotonic_time() + wait_us;
  if (due >= due_us_) return;
  due_us_ = due;
  g_source_set_ready_time(timer_, due);
}

void Loop::tick() {
  const Clock::time_point now = Clock::now();
  // usrsctp's clock advances by whole milliseconds; the rest of one stays
  // for the next tick.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_tick_);
  if (elapsed.count() > 0) {
    usrsctp_handle_timers(static_cast<uint32_t>(elapsed.count()));
    last_tick_ += elapsed;
  }
  std::int64_t wait = kStillWaitUs;
  for (auto it = conns.begin(); it != conns.end();) {
    auto conn = it->second.lock();
    if (!conn) {
      it = conns.erase(it);
      continue;
    }
    if (conn->ssl && conn->dtls_started && !conn->handshake_done) {
      if (DTLSv1_handle_timeout(conn->ssl) < 0) conn->fail("WebRTC direct connection failed");
    }
    // A timer may have queued a notice (an association lost).
    conn->pull();
    if (conn->send_blocked) conn->hand_to_sctp();
    conn->flush();
    wait = std::min(wait, conn->wait_us(now));
    ++it;
  }
  loop_ticks.fetch_add(1, std::memory_order_relaxed);
  if (wait == kStillWaitUs) still_ticks.fetch_add(1, std::memory_order_relaxed);
  due_us_ = g_get_monotonic_time() + wait;
  g_source_set_ready_time(timer_, due_us_);
}

std::string candidate_type(NiceCandidateType type) {
  switch (type) {
    case NICE_CANDIDATE_TYPE_HOST:
      return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED:
      return "relay";
  }
  return "unknown";
}

// A self-signed ECDSA P-256 certificate and its key, new for every peer.
void make_certificate(SSL_CTX* ctx, std::string& fingerprint) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw Error("NODE_CONNECTION_FAILED", "WebRTC direct connection failed");
  X509_set_version(cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("orvik"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_length = 0;
  X509_digest(cert, EVP_sha256(), md, &md_length);
  fingerprint.assign(reinterpret_cast<char*>(md), md_length);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// "stun:HOST[:PORT]" as an address libnice takes; false when unresolvable.
bool stun_address(const std::string& url, std::string& host, unsigned& port) {
  std::string rest = url.substr(5);
  port = 3478;
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest[0] == ':') port = static_cast<unsigned>(std::atoi(rest.c_str() + 1));
  } else {
    const std::size_t colon = rest.rfind(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) port = static_cast<unsigned>(std::atoi(rest.c_str() + colon + 1));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = found->ai_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr);
  inet_ntop(found->ai_family, raw, text, sizeof text);
  freeaddrinfo(found);
  host = text;
  return port > 0 && port < 65536;
}

void Conn::build(const NodeRtcConfig& config) {
  agent = nice_agent_new_full(Loop::get().context(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
  g_object_set(agent, "ice-tcp", FALSE, "ice-udp", TRUE, "upnp", FALSE, "controlling-mode", offerer ? TRUE : FALSE,
               nullptr);
  // libnice takes one STUN server: the first that resolves.
  for (const std::string& url : config.stun_servers) {
    std::string host;
    unsigned port = 0;
    if (stun_address(url, host, port)) {
      g_object_set(agent, "stun-server", host.c_str(), "stun-server-port", port, nullptr);
      break;
    }
  }
  stream = nice_agent_add_stream(agent, 1);
  const auto key = reinterpret_cast<gpointer>(id);
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(+[](NiceAgent*, guint, gpointer data) {
                     if (auto c = Loop::get().find(reinterpret_cast<std::uintptr_t>(data))) {
                       c->gathered = true;
                       c->describe();
                     }
                   }),
                   key);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(+[](NiceAgent*, guint, guint, guint st, gpointer data) {
                     auto c = Loop::get().find(reinterpret_cast<std::uintptr_t>(data));
                     if (!c) return;
                     if (st == NICE_COMPONENT_STATE_FAILED) {
                       c->fail("WebRTC direct connection failed");
                     } else if (st == NICE_COMPONENT_STATE_CONNECTED || st == NICE_COMPONENT_STATE_READY) {
                       c->start_dtls();
                     }
                   }),
                   key);
  g_signal_connect(agent, "new-selected-pair-full",
                   G_CALLBACK(+[](NiceAgent*, guint, guint, NiceCandidate* l, NiceCandidate* r, gpointer data) {
                     auto c = Loop::get().find(reinterpret_cast<std::uintptr_t>(data));
                     if (!c) return;
                     if (auto s = c->state.lock()) {
                       std::lock_guard lock(s->mutex);
                       s->local_type = candidate_type(l->type);
                       s->remote_type = candidate_type(r->type);
                       gchar host[NICE_ADDRESS_STRING_LEN];
                       nice_address_to_string(&r->addr, host);
                       s->remote_host = host;
                     }
                     c->select_pair(r->addr);
                   }),
                   key);
  nice_agent_attach_recv(agent, stream, 1, Loop::get().context(),
                         +[](NiceAgent*, guint, guint, guint length, gchar* data, gpointer user) {
                           if (auto c = Loop::get().find(reinterpret_cast<std::uintptr_t>(user))) {
                             c->datagram(reinterpret_cast<const std::uint8_t*>(data), length);
                           }
                         },
                         key);
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd);
  local.ice_ufrag = ufrag;
  local.ice_pwd = pwd;
  g_free(ufrag);
  g_free(pwd);
  ctx = SSL_CTX_new(DTLS_method());
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                               "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
                               "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  // Any certificate is taken in the handshake; its digest is compared with
  // the remote a=fingerprint before anything else flows.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
  make_certificate(ctx, local_fingerprint);
  local.fingerprint = local_fingerprint;
  local.setup = offerer ? "actpass" : "active";
  local.max_message_size = kMaxMessage;
  usrsctp_register_address(reinterpret_cast<void*>(id));
  hurry();
  if (!nice_agent_gather_candidates(agent, stream)) throw Error("NODE_CONNECTION_FAILED", "WebRTC direct connection failed");
}

// The selected pair's socket gets room for a full SCTP window of
// datagrams (as far as the host allows): datagrams the kernel drops while
// the loop is busy cost a halved congestion window each. With batching on,
// it also takes coalesced datagrams (one read of many; `datagram` splits
// them into their DTLS records), and the data phase's records go out
// through it directly, several datagrams a system call.
void Conn::select_pair(const NiceAddress& address) {
  flush();
  if (socket) g_object_unref(socket);
  socket = nice_agent_get_selected_socket(agent, stream, 1);
  remote_length = 0;
  if (!socket) return;
  g_socket_set_option(socket, SOL_SOCKET, SO_RCVBUF, kSocketBuffer, nullptr);
  g_socket_set_option(socket, SOL_SOCKET, SO_SNDBUF, kSocketBuffer, nullptr);
  if (!batch) return;
  g_socket_set_option(socket, IPPROTO_UDP, UDP_GRO, 1, nullptr);
  std::memset(&remote, 0, sizeof remote);
  nice_address_copy_to_sockaddr(&address, reinterpret_cast<sockaddr*>(&remote));
  if (remote.ss_family == AF_INET) remote_length = sizeof(sockaddr_in);
  if (remote.ss_family == AF_INET6) remote_length = sizeof(sockaddr_in6);
}

// Keeps one DTLS record of the data phase for the next flush; false when
// it goes out on its own through libnice (handshake, no selected pair).
bool Conn::queue_record(const char* data, int length) {
  if (!batch || !handshake_done || remote_length == 0 || length <= 0 || length > 65535) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  pending.insert(pending.end(), bytes, bytes + length);
  pending_sizes.push_back(static_cast<std::uint16_t>(length));
  return true;
}

// Sends `count` datagrams of `size` bytes each (the last may be shorter),
// `bytes` in all, in one system call where the kernel allows it. Returns
// how many went out (or were lost on the way); the rest found the socket
// full and stay for the next flush.
std::size_t Conn::send_run(const std::uint8_t* data, std::size_t size, std::size_t count, std::size_t bytes) {
  const int fd = g_socket_get_fd(socket);
  if (segmented && count > 1) {
    iovec io{const_cast<std::uint8_t*>(data), bytes};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr message{};
    message.msg_name = &remote;
    message.msg_namelen = remote_length;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto segment = static_cast<std::uint16_t>(size);
    std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
    if (::sendmsg(fd, &message, MSG_DONTWAIT) >= 0) {
      batched_sends.fetch_add(1, std::memory_order_relaxed);
      return count;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return 0;
    // A device or kernel without segmented sends: one datagram each from
    // now on, batched by sendmmsg.
    segmented = false;
  }
  std::vector<mmsghdr> messages(count);
  std::vector<iovec> io(count);
  for (std::size_t i = 0, offset = 0; i < count; ++i) {
    const std::size_t length = std::min(size, bytes - offset);
    io[i] = {const_cast<std::uint8_t*>(data + offset), length};
    messages[i].msg_hdr.msg_name = &remote;
    messages[i].msg_hdr.msg_namelen = remote_length;
    messages[i].msg_hdr.msg_iov = &io[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    offset += length;
  }
  std::size_t done = 0;
  while (done < count) {
    const int sent = ::sendmmsg(fd, messages.data() + done, static_cast<unsigned>(count - done), MSG_DONTWAIT);
    if (sent > 0) {
      if (sent > 1) batched_sends.fetch_add(1, std::memory_order_relaxed);
      done += static_cast<std::size_t>(sent);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      break;
    } else if (errno != EINTR) {
      ++done;  // a datagram the network refused is lost, as any on the way
    }
  }
  return done;
}

// Sends the kept records in order: runs of equal size (the last of a run
// may be shorter) as one segmented send each. What a full socket refuses
// stays for the next flush (the loop's next tick at the latest).
void Conn::flush() {
  std::size_t index = 0, offset = 0;
  while (index < pending_sizes.size() && socket && remote_length) {
    const std::size_t size = pending_sizes[index];
    std::size_t count = 1, bytes = size;
    while (index + count < pending_sizes.size() && count < kBatchDatagrams &&
           bytes + pending_sizes[index + count] <= kBatchBytes && pending_sizes[index + count] <= size) {
      const std::size_t next = pending_sizes[index + count];
      bytes += next;
      ++count;
      if (next < size) break;
    }
    const std::size_t sent = send_run(pending.data() + offset, size, count, bytes);
    for (std::size_t i = 0; i < sent; ++i) offset += pending_sizes[index + i];
    index += sent;
    if (sent < count) break;
  }
  if (index == pending_sizes.size() || !socket || !remote_length) {
    pending.clear();
    pending_sizes.clear();
  } else {
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
    pending_sizes.erase(pending_sizes.begin(), pending_sizes.begin() + static_cast<std::ptrdiff_t>(index));
  }
}

void Conn::describe() {
  if (described || !gathered || (!offerer && !remote_applied)) return;
  described = true;
  GSList* candidates = nice_agent_get_local_candidates(agent, stream, 1);
  local.candidates.clear();
  for (GSList* item = candidates; item; item = item->next) {
    gchar* text = nice_agent_generate_local_candidate_sdp(agent, static_cast<NiceCandidate*>(item->data));
    std::string line = text;
    g_free(text);
    if (line.rfind("a=", 0) == 0) line = line.substr(2);
    local.candidates.push_back(line);
  }
  g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  Json::Value signal(Json::objectValue);
  signal["type"] = "description";
  signal["description_type"] = offerer ? "offer" : "answer";
  signal["sdp"] = rtc::write_description(local);
  if (auto s = state.lock()) {
    std::lock_guard lock(s->mutex);
    s->signal(std::move(signal));
  }
}

void Conn::add_candidates(const std::vector<rtc::Candidate>& candidates) {
  GSList* list = nullptr;
  for (const rtc::Candidate& c : candidates) {
    if (c.transport != "udp" || c.component != 1) continue;
    const NiceCandidateType type = c.type == "host"    ? NICE_CANDIDATE_TYPE_HOST
                                   : c.type == "srflx" ? NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE
                                                       : NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
    NiceCandidate* nc = nice_candidate_new(type);
    nc->component_id = 1;
    nc->stream_id = stream;
    nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    nc->priority = c.priority;
    g_strlcpy(nc->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    if (!nice_address_set_from_string(&nc->addr, c.address.c_str())) {
      nice_candidate_free(nc);
      g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
      rtc::rejected();
    }
    nice_address_set_port(&nc->addr, static_cast<guint>(c.port));
    list = g_slist_append(list, nc);
  }
  if (list) {
    const int added = nice_agent_set_remote_candidates(agent, stream, 1, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    if (added < 0) rtc::rejected();
  }
}

void Conn::apply_remote(const rtc::Description& d, const std::vector<rtc::Candidate>& candidates) {
  if (offerer) {
    if (d.setup == "actpass") rtc::rejected();
    dtls_client = d.setup == "passive";
  } else {
    dtls_client = true;
    local.legacy = d.legacy;
    local.mid = d.mid;
  }
  remote_fingerprint = d.fingerprint;
  remote_sctp_port = d.sctp_port;
  if (!nice_agent_set_remote_credentials(agent, stream, d.ice_ufrag.c_str(), d.ice_pwd.c_str())) rtc::rejected();
  ssl = SSL_new(ctx);
  BIO* bio = BIO_new(bio_method());
  BIO_set_data(bio, this);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(ssl, kMtu);
  if (dtls_client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  add_candidates(candidates);
  remote_applied = true;
  describe();
}

void Conn::start_dtls() {
  if (!ssl || dtls_started || finished) return;
  dtls_started = true;
  if (dtls_client) handshake_step();
  hurry();
}

void Conn::handshake_step() {
  const int r = SSL_do_handshake(ssl);
  if (r == 1) {
    handshake_done = true;
    X509* peer = SSL_get1_peer_certificate(ssl);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_length = 0;
    const bool same = peer && X509_digest(peer, EVP_sha256(), md, &md_length) &&
                      std::string(reinterpret_cast<char*>(md), md_length) == remote_fingerprint;
    X509_free(peer);
    if (!same) {
      fail("WebRTC direct connection failed");
      finished = true;
      return;
    }
    start_sctp();
    return;
  }
  const int e = SSL_get_error(ssl, r);
  if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    fail("WebRTC direct connection failed");
    finished = true;
  }
}

// A read may hand over several datagrams the kernel coalesced (all but the
// last of one size): each DTLS record of them goes to OpenSSL as a
// datagram of its own. What follows a byte that starts no DTLS record is
// dropped, as a datagram that is not one would be.
void Conn::datagram(const std::uint8_t* data, std::size_t length) {
  constexpr std::size_t kHeader = 13;
  const bool data_phase = handshake_done;
  int records = 0;
  bool whole = true, full = false;
  while (length > 0 && !finished) {
    if (data[0] < 20 || data[0] > 63) {
      whole = false;
      break;
    }
    const std::size_t declared =
        length < kHeader ? length + 1 : kHeader + (static_cast<std::size_t>(data[11]) << 8 | data[12]);
    const std::size_t size = std::min(length, declared);
    whole = whole && size == declared;
    full = full || size >= kFullRecord;
    record(data, size);
    ++records;
    data += size;
    length -= size;
  }
  if (data_phase && records > 1) coalesced_reads.fetch_add(1, std::memory_order_relaxed);
  if (data_phase) moved(full);
  if (!whole) cut_reads.fetch_add(1, std::memory_order_relaxed);
  last_in = Clock::now();
  pull();
  if (send_blocked) hand_to_sctp();
  flush();
  hurry();
}

void Conn::record(const std::uint8_t* data, std::size_t length) {
  if (!ssl || finished || length == 0) return;
  dtls_started = true;
  in_data = data;
  in_len = length;
  if (!handshake_done) {
    handshake_step();
    if (!handshake_done || finished) {
      in_len = 0;
      return;
    }
  }
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n > 0) {
      usrsctp_conninput(reinterpret_cast<void*>(id), buffer, static_cast<std::size_t>(n), 0);
      if (finished) break;
      continue;
    }
    const int e = SSL_get_error(ssl, n);
    if (e == SSL_ERROR_ZERO_RETURN) {
      finished = true;
      set_closed();
    } else if (e != SSL_ERROR_WANT_READ) {
      ERR_clear_error();
    }
    break;
  }
  in_len = 0;
}

template <typename T>
void sctp_option(struct socket* s, int level, int name, const T& value) {
  usrsctp_setsockopt(s, level, name, &value, sizeof value);
}

void Conn::start_sctp() {
  void* ulp = reinterpret_cast<void*>(id);
  // No receive callback: what arrives stays in the socket until pull()
  // reads it, so the window the association advertises is the room the
  // reader left.
  sctp = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!sctp) {
    fail("WebRTC data channel failed");
    return;
  }
  usrsctp_set_non_blocking(sctp, 1);
  sctp_option(sctp, SOL_SOCKET, SO_LINGER, linger{1, 0});
  sctp_option(sctp, IPPROTO_SCTP, SCTP_RECVRCVINFO, 1);
  sctp_option(sctp, IPPROTO_SCTP, SCTP_NODELAY, 1);
  sctp_option(sctp, SOL_SOCKET, SO_RCVBUF, 1 << 20);
  sctp_option(sctp, SOL_SOCKET, SO_SNDBUF, 1 << 20);
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  sctp_option(sctp, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset);
  sctp_initmsg init{};
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  sctp_option(sctp, IPPROTO_SCTP, SCTP_INITMSG, init);
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_on = 1;
    event.se_type = type;
    sctp_option(sctp, IPPROTO_SCTP, SCTP_EVENT, event);
  }
  sockaddr_conn address{};
  address.sconn_family = AF_CONN;
  address.sconn_port = htons(kSctpPort);
  address.sconn_addr = ulp;
  if (usrsctp_bind(sctp, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    fail("WebRTC data channel failed");
    return;
  }
  address.sconn_port = htons(static_cast<uint16_t>(remote_sctp_port));
  if (usrsctp_connect(sctp, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 && errno != EINPROGRESS) {
    fail("WebRTC data channel failed");
  }
  flush();
}

bool Conn::sctp_send(std::uint16_t sid, std::uint32_t ppid, const void* data, std::size_t length) {
  sctp_sndinfo info{};
  info.snd_sid = sid;
  info.snd_flags = SCTP_EOR;
  info.snd_ppid = htonl(ppid);
  return usrsctp_sendv(sctp, data, length, nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0) >= 0;
}

void Conn::notification(const std::uint8_t* data, std::size_t length) {
  if (length < 8) return;
  const auto* n = reinterpret_cast<const union sctp_notification*>(data);
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (length < sizeof(sctp_assoc_change)) return;
      const uint16_t st = n->sn_assoc_change.sac_state;
      if (st == SCTP_COMM_UP && !sctp_up) {
        sctp_up = true;
        if (offerer) {
          channel_sid = dtls_client ? 0 : 1;
          channel_exists = true;
          rtc::DcepOpen open;
          open.label = kLabel;
          open.protocol = kProtocol;
          const std::string bytes = rtc::encode_open(open);
          if (!sctp_send(channel_sid, rtc::kPpidControl, bytes.data(), bytes.size())) fail("WebRTC data channel failed");
        }
      } else if (st == SCTP_COMM_LOST || st == SCTP_SHUTDOWN_COMP || st == SCTP_CANT_STR_ASSOC) {
        set_closed();
      }
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      set_closed();
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto& event = n->sn_strreset_event;
      if (length < sizeof(sctp_stream_reset_event) || !channel_exists) return;
      const std::size_t count = (std::min<std::size_t>(event.strreset_length, length) - sizeof(sctp_stream_reset_event)) / 2;
      for (std::size_t i = 0; i < count; ++i) {
        if (event.strreset_stream_list[i] == channel_sid) set_closed();
      }
      break;
    }
    default:
      break;
  }
}

// Reads the SCTP socket while the receive queue has room for a whole
// message; where it has not, the socket keeps the rest and its window
// closes until the reader frees room (receive posts the next pull).
void Conn::pull() {
  auto s = state.lock();
  if (!s) return;
  while (sctp && !finished) {
    {
      std::lock_guard lock(s->mutex);
      if (s->received_bytes + kMaxMessage > kMaxReceived) {
        s->reading_held = true;
        s->changed.notify_all();
        return;
      }
    }
    sctp_rcvinfo info{};
    socklen_t info_length = sizeof info;
    unsigned int info_type = 0;
    int flags = 0;
    const ssize_t n = usrsctp_recvv(sctp, inbox, sizeof inbox, nullptr, nullptr, &info, &info_length, &info_type, &flags);
    if (n <= 0) return;  // nothing more now, or the association is gone (its notice came first)
    if (flags & MSG_NOTIFICATION) {
      notification(inbox, static_cast<std::size_t>(n));
    } else {
      sctp_data(inbox, static_cast<std::size_t>(n), info.rcv_sid, ntohl(info.rcv_ppid), flags);
    }
  }
}

void Conn::sctp_data(const std::uint8_t* data, std::size_t length, std::uint16_t sid, std::uint32_t ppid, int flags) {
  // Parts of one message arrive until MSG_EOR; more than one message's
  // worth is refused without being kept.
  if (!partial_too_long) {
    if (partial.size() + length > kMaxMessage + 1) {
      partial_too_long = true;
      partial.clear();
    } else {
      partial.insert(partial.end(), data, data + length);
    }
  }
  if (!(flags & MSG_EOR)) return;
  std::vector<std::uint8_t> bytes;
  bytes.swap(partial);
  if (partial_too_long) {
    partial_too_long = false;
    bytes.assign(kMaxMessage + 1, 0);
  }
  message(sid, ppid, std::move(bytes));
}

void Conn::message(std::uint16_t sid, std::uint32_t ppid, std::vector<std::uint8_t>&& bytes) {
  auto s = state.lock();
  if (!s) return;
  if (ppid == rtc::kPpidControl) {
    const std::uint8_t* raw = bytes.data();
    if (!bytes.empty() && raw[0] == rtc::kDcepAck) {
      if (offerer && channel_exists && sid == channel_sid && !channel_open) {
        channel_open = true;
        std::lock_guard lock(s->mutex);
        if (!s->closed && s->error.empty()) {
          s->open = true;
          s->channel = true;
          s->changed.notify_all();
        }
      }
      return;
    }
    if (bytes.empty() || raw[0] != rtc::kDcepOpen) return;
    const std::optional<rtc::DcepOpen> open = rtc::parse_open(raw, bytes.size());
    bool closed = false;
    {
      std::lock_guard lock(s->mutex);
      closed = s->closed;
    }
    const bool acceptable = open && open->label == kLabel && open->protocol == kProtocol &&
                            open->channel_type == rtc::kChannelReliable && open->reliability == 0;
    if (!acceptable || channel_exists || closed) {
      std::lock_guard lock(s->mutex);
      s->fail("Unexpected WebRTC data channel");
      return;
    }
    channel_exists = true;
    channel_sid = sid;
    const std::string ack = rtc::encode_ack();
    if (!sctp_send(sid, rtc::kPpidControl, ack.data(), ack.size())) {
      std::lock_guard lock(s->mutex);
      s->fail("WebRTC data channel failed");
      return;
    }
    channel_open = true;
    std::lock_guard lock(s->mutex);
    s->channel = true;
    s->open = true;
    s->changed.notify_all();
    return;
  }
  if (!channel_exists || sid != channel_sid) return;
  std::lock_guard lock(s->mutex);
  if (ppid == rtc::kPpidString || ppid == rtc::kPpidStringPartial || ppid == rtc::kPpidStringEmpty) {
    s->fail("WebRTC RPC requires binary messages");
    return;
  }
  if (ppid != rtc::kPpidBinary && ppid != rtc::kPpidBinaryEmpty && ppid != rtc::kPpidBinaryPartial) return;
  if (s->closed) return;
  const std::size_t size = ppid == rtc::kPpidBinaryEmpty ? 0 : bytes.size();
  if (size == 0 || size > kMaxMessage || s->received_bytes + size > kMaxReceived) {
    s->fail("WebRTC receive queue exceeded its bound");
    return;
  }
  s->received.push_back(std::move(bytes));
  s->received_at.push_back(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
  s->received_bytes += size;
  if (s->received_bytes >= s->reader_wants) s->changed.notify_all();
}

void Conn::drain() {
  bool bulk = false;
  if (auto s = state.lock()) {
    std::lock_guard lock(s->mutex);
    bulk = s->outgoing.size() > 1;
  }
  moved(bulk);
  hand_to_sctp();
  flush();
  hurry();
}

void Conn::hand_to_sctp() {
  auto s = state.lock();
  if (!s) return;
  // Senders post no further drain while this one runs: it takes what they
  // queue meanwhile, and clears the mark only where it stops.
  for (;;) {
    std::vector<std::uint8_t> front;
    {
      std::lock_guard lock(s->mutex);
      if (s->outgoing.empty() || !sctp || finished) {
        s->drain_scheduled = false;
        send_blocked = false;
        return;
      }
      front = std::move(s->outgoing.front());
      s->outgoing.pop_front();
    }
    if (!sctp_send(channel_sid, rtc::kPpidBinary, front.data(), front.size())) {
      std::lock_guard lock(s->mutex);
      s->drain_scheduled = false;
      if (errno == EWOULDBLOCK || errno == EAGAIN) {
        s->outgoing.push_front(std::move(front));
        send_blocked = true;
      } else {
        s->outgoing_bytes -= front.size();
        s->fail("WebRTC data channel failed");
      }
      return;
    }
    std::lock_guard lock(s->mutex);
    const std::uint64_t before = s->outgoing_bytes;
    s->outgoing_bytes -= front.size();
    if (!wide_writes || (before > kSendLow && s->outgoing_bytes <= kSendLow)) s->changed.notify_all();
  }
}

void Conn::shutdown() {
  if (finished && !sctp && !ssl) return;
  finished = true;
  if (sctp) {
    usrsctp_close(sctp);  // lingering 0: an ABORT goes out now
    sctp = nullptr;
  }
  if (ssl && handshake_done) SSL_shutdown(ssl);  // close_notify
  flush();
}

// Whether the association needs the loop's short tick: from the DTLS
// handshake's end to the channel's opening, and while SCTP refuses what it
// is given or records wait for room in the socket.
bool Conn::busy() const {
  if (finished || !handshake_done) return false;
  return !channel_open || send_blocked || !pending.empty();
}

// How soon this peer's timers need the loop, in microseconds.
std::int64_t Conn::wait_us(Clock::time_point now) {
  if (!idle_tick) return kBusyWaitUs;
  if (finished) return kStillWaitUs;
  if (ssl && dtls_started && !handshake_done) {
    // OpenSSL tells when its next retransmission is due.
    timeval left{};
    if (!DTLSv1_get_timeout(ssl, &left)) return kStillWaitUs;
    return std::clamp<std::int64_t>(std::int64_t(left.tv_sec) * 1000000 + left.tv_usec, 0, kStillWaitUs);
  }
  if (busy()) return kBusyWaitUs;
  if (sctp) {
    // An association shutting down runs its timers at the short tick.
    sctp_status status{};
    socklen_t length = sizeof status;
    if (usrsctp_getsockopt(sctp, IPPROTO_SCTP, SCTP_STATUS, &status, &length) == 0 &&
        status.sstat_state != SCTP_ESTABLISHED) {
      return kBusyWaitUs;
    }
  }
  const Clock::time_point ack_due = last_in + Loop::get().ack_delay + std::chrono::microseconds(kBusyWaitUs);
  if (ack_due <= now) return kStillWaitUs;
  return std::min<std::int64_t>(kStillWaitUs,
                                std::chrono::duration_cast<std::chrono::microseconds>(ack_due - now).count());
}

// After work outside the loop's timer: a peer that now needs the short
// tick or a DTLS retransmission gets it.
void Conn::hurry() {
  if (!idle_tick || busy() || (ssl && dtls_started && !handshake_done && !finished)) Loop::get().sooner(wait_us(Clock::now()));
}

void Conn::teardown() {
  shutdown();
  usrsctp_deregister_address(reinterpret_cast<void*>(id));
  Loop::get().conns.erase(id);
  if (agent) {
    nice_agent_attach_recv(agent, stream, 1, Loop::get().context(), nullptr, nullptr);
    g_signal_handlers_disconnect_matched(agent, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                         reinterpret_cast<gpointer>(id));
    nice_agent_remove_stream(agent, stream);
    g_object_unref(agent);
    agent = nullptr;
    stream = 0;
  }
  if (socket) g_object_unref(socket);
  socket = nullptr;
  if (ssl) SSL_free(ssl);
  ssl = nullptr;
  if (ctx) SSL_CTX_free(ctx);
  ctx = nullptr;
}

}  // namespace

struct NodeRtcPeer::Impl {
  std::shared_ptr<State> state;
  std::shared_ptr<Conn> connection;
  bool offerer = false;
  bool remote_description_applied = false;
  bool close_notified = false;
  std::uint32_t remote_candidates = 0;
  std::function<void()> on_close;
  bool whole_reads = whole_reads_enabled();
  bool wide_writes = wide_writes_enabled();

  // Copies received bytes into `buffer`: those of the front message, or
  // with `whole` of as many messages as fit, waiting for `length` of them
  // (where the queue can hold that many) until the deadline.
  std::int32_t receive(std::uint8_t* buffer, std::uint64_t length, std::int32_t timeout_ms, bool whole) {
    if (timeout_ms < 1 || timeout_ms > 30000 || length < 1 || !buffer) invalid("Use a bounded WebRTC read");
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The loop stops reading once a message might not fit, so a reader
    // never waits for more than that.
    const std::uint64_t wants = whole ? std::min<std::uint64_t>(length, kMaxReceived - kMaxMessage) : 1;
    State& s = *state;
    std::unique_lock lock(s.mutex);
    for (bool late = false;; late = Clock::now() >= deadline) {
      const bool ended = s.closed || !s.error.empty();
      if (!s.received.empty() && (s.received_bytes >= wants || s.reading_held || ended || late)) {
        if (!s.error.empty()) s.check();
        if (late && whole && s.received_bytes < wants) late_reads.fetch_add(1, std::memory_order_relaxed);
        return take(lock, buffer, length, whole);
      }
      s.check();
      if (late) throw Error("NODE_CHANNEL_TIMEOUT", "WebRTC read timed out");
      s.reader_wants = wants;
      s.changed.wait_until(lock, deadline);
      s.reader_wants = 1;
    }
  }

  // Takes received bytes under `lock` (held, and released on return).
  std::int32_t take(std::unique_lock<std::mutex>& lock, std::uint8_t* buffer, std::uint64_t length, bool across) {
    State& s = *state;
    std::uint64_t done = 0;
    while (done < length && !s.received.empty()) {
      std::vector<std::uint8_t>& front = s.received.front();
      const std::uint64_t n = std::min<std::uint64_t>(length - done, front.size() - s.read_offset);
      std::memcpy(buffer + done, front.data() + s.read_offset, n);
      done += n;
      s.read_offset += n;
      s.received_bytes -= n;
      s.last_arrival = s.received_at.front();
      if (s.read_offset == front.size()) {
        s.received.pop_front();
        s.received_at.pop_front();
        s.read_offset = 0;
      }
      if (!across) break;
    }
    if (s.reading_held && kMaxReceived - s.received_bytes >= kResumeRoom) {
      s.reading_held = false;
      std::weak_ptr<Conn> weak = connection;
      lock.unlock();
      Loop::get().post([weak] {
        if (auto conn = weak.lock()) {
          conn->pull();
          conn->flush();
        }
      });
    }
    return static_cast<std::int32_t>(done);
  }

  // Queues `bytes` as messages of at most kMaxMessage bytes: one a call,
  // or with wide writes as many as the queue has room for, copied outside
  // the lock the loop takes.
  std::int32_t send(const std::uint8_t* bytes, std::uint64_t length, std::int32_t timeout_ms) {
    if (timeout_ms < 1 || timeout_ms > 30000 || length < 1 || !bytes) invalid("Use a bounded nonempty WebRTC write");
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    State& s = *state;
    std::unique_lock lock(s.mutex);
    for (;;) {
      s.check();
      if (s.open && s.channel && s.outgoing_bytes < kSendHigh) {
        std::uint64_t n = std::min<std::uint64_t>(length, kMaxMessage);
        if (wide_writes) {
          const std::uint64_t room = kSendHigh - s.outgoing_bytes;
          n = std::min<std::uint64_t>(length, (room + kMaxMessage - 1) / kMaxMessage * kMaxMessage);
        }
        std::deque<std::vector<std::uint8_t>> parts;
        if (wide_writes) lock.unlock();
        for (std::uint64_t at = 0; at < n; at += kMaxMessage) {
          parts.emplace_back(bytes + at, bytes + std::min<std::uint64_t>(n, at + kMaxMessage));
        }
        if (wide_writes) {
          lock.lock();
          s.check();
        }
        for (auto& part : parts) s.outgoing.push_back(std::move(part));
        s.outgoing_bytes += n;
        if (!s.drain_scheduled) {
          s.drain_scheduled = true;
          std::weak_ptr<Conn> weak = connection;
          lock.unlock();
          Loop::get().post([weak] {
            if (auto conn = weak.lock()) conn->drain();
          });
        }
        return static_cast<std::int32_t>(n);
      }
      if (s.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
        s.check();
        if (!(s.open && s.channel && s.outgoing_bytes < kSendHigh)) {
          throw Error("NODE_CHANNEL_TIMEOUT", "WebRTC write timed out");
        }
      }
    }
  }

  void close() {
    std::function<void()> notice;
    {
      std::lock_guard lock(state->mutex);
      state->closed = true;
      state->open = false;
      state->received.clear();
      state->received_at.clear();
      state->received_bytes = 0;
      state->read_offset = 0;
      state->changed.notify_all();
      if (!close_notified) {
        close_notified = true;
        notice = std::move(on_close);
      }
    }
    if (connection) {
      auto conn = connection;
      try {
        Loop::get().run([conn] { conn->shutdown(); });
      } catch (...) {
      }
    }
    if (notice) {
      try {
        notice();
      } catch (...) {
      }
    }
  }
};

NodeRtcPeer::NodeRtcPeer(bool offerer, const NodeRtcConfig& config, std::function<void()> on_close)
    : impl_(std::make_unique<Impl>()) {
  impl_->state = std::make_shared<State>();
  impl_->offerer = offerer;
  if (config.stun_servers.size() > 4) invalid("Use at most four configured STUN servers");
  for (const std::string& url : config.stun_servers) {
    if (url.size() < 5 || url.size() > 512 || url.compare(0, 5, "stun:") != 0 || url.find('@') != std::string::npos) {
      invalid("Use a configured STUN URL without credentials");
    }
  }
  auto conn = std::make_shared<Conn>();
  conn->state = impl_->state;
  conn->offerer = offerer;
  Loop& loop = Loop::get();
  loop.run([&] {
    conn->id = loop.next_id++;
    loop.conns[conn->id] = conn;
    try {
      conn->build(config);
    } catch (...) {
      conn->teardown();
      throw;
    }
  });
  impl_->connection = conn;
  impl_->on_close = std::move(on_close);
}

NodeRtcPeer::~NodeRtcPeer() {
  impl_->close();
  auto conn = impl_->connection;
  if (conn) {
    try {
      Loop::get().run([conn] { conn->teardown(); });
    } catch (...) {
    }
  }
}

std::string NodeRtcPeer::transport_kind() const { return "webrtc"; }

std::string NodeRtcPeer::peer_host() const {
  std::lock_guard lock(impl_->state->mutex);
  return impl_->state->remote_host;
}

Json::Value NodeRtcPeer::take_signals() {
  std::lock_guard lock(impl_->state->mutex);
  impl_->state->check();
  Json::Value out(Json::arrayValue);
  out.swap(impl_->state->signals);
  impl_->state->signal_bytes = 0;
  return out;
}

namespace {

bool exact(const Json::Value& signal, std::initializer_list<const char*> names) {
  if (!signal.isObject()) invalid("Use a WebRTC signaling object");
  if (signal.size() != names.size()) invalid("WebRTC signaling fields differ");
  for (const char* name : names) {
    if (!signal.isMember(name)) invalid("WebRTC signaling fields differ");
  }
  return true;
}

std::vector<rtc::Candidate> direct_candidates(const std::vector<std::string>& texts) {
  std::vector<rtc::Candidate> out;
  for (const std::string& text : texts) {
    rtc::Candidate c = rtc::parse_candidate(text);
    if (c.type != "host" && c.type != "srflx" && c.type != "prflx") {
      invalid("This release accepts direct ICE candidates only");
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

void NodeRtcPeer::apply_signal(const Json::Value& signal) {
  {
    std::lock_guard lock(impl_->state->mutex);
    impl_->state->check();
  }
  if (encode(signal).size() > 65536) invalid("WebRTC signaling exceeds its finite bound");
  if (!signal.isObject()) invalid("Use a WebRTC signaling object");
  const Json::Value& type = signal["type"];
  try {
    if (type == "description") {
      exact(signal, {"type", "description_type", "sdp"});
      if (impl_->remote_description_applied || !signal["sdp"].isString() ||
          signal["description_type"] != (impl_->offerer ? "answer" : "offer")) {
        invalid("Use the original peer description");
      }
      const rtc::Description d = rtc::parse_description(signal["sdp"].asString());
      if (d.candidates.size() > 64) invalid("Too many embedded ICE candidates");
      const std::vector<rtc::Candidate> candidates = direct_candidates(d.candidates);
      auto conn = impl_->connection;
      Loop::get().run([&] { conn->apply_remote(d, candidates); });
      impl_->remote_description_applied = true;
    } else if (type == "candidate") {
      exact(signal, {"type", "candidate", "mid"});
      const Json::Value& text = signal["candidate"];
      const Json::Value& mid = signal["mid"];
      if (!impl_->remote_description_applied || !text.isString() || !mid.isString() || text.asString().size() > 2048 ||
          mid.asString().size() > 64 || impl_->remote_candidates >= 64) {
        invalid("Use bounded ICE candidates after the original SDP");
      }
      std::string line = text.asString();
      const std::vector<rtc::Candidate> candidates = direct_candidates({line});
      auto conn = impl_->connection;
      Loop::get().run([&] { conn->add_candidates(candidates); });
      ++impl_->remote_candidates;
    } else {
      invalid("Unknown WebRTC signal type");
    }
  } catch (const Error&) {
    throw;
  } catch (...) {
    rtc::rejected();
  }
}

bool NodeRtcPeer::ready() const {
  std::lock_guard lock(impl_->state->mutex);
  impl_->state->check();
  return impl_->state->open;
}

void NodeRtcPeer::wait_for_progress(std::int32_t timeout_ms) const {
  State& s = *impl_->state;
  std::unique_lock lock(s.mutex);
  s.changed.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                     [&] { return !s.signals.empty() || s.open || s.closed || !s.error.empty(); });
}

Json::Value NodeRtcPeer::status() const {
  State& s = *impl_->state;
  std::lock_guard lock(s.mutex);
  Json::Value out(Json::objectValue);
  out["transport"] = "webrtc-datachannel";
  out["open"] = s.open && !s.closed && s.error.empty();
  out["direct"] = s.local_type != "none" && s.local_type != "relay" && s.remote_type != "relay";
  out["local_candidate_type"] = s.local_type;
  out["remote_candidate_type"] = s.remote_type;
  out["custom_relay"] = false;
  out["extra_tls"] = false;
  return out;
}

std::int32_t NodeRtcPeer::receive(std::uint8_t* buffer, std::uint64_t length, std::int32_t timeout_ms) {
  return impl_->receive(buffer, length, timeout_ms, false);
}

std::int32_t NodeRtcPeer::receive_whole(std::uint8_t* buffer, std::uint64_t length, std::int32_t timeout_ms) {
  return impl_->receive(buffer, length, timeout_ms, impl_->whole_reads);
}

std::int64_t NodeRtcPeer::arrival_ns() const {
  State& s = *impl_->state;
  std::lock_guard lock(s.mutex);
  return s.last_arrival;
}

std::int32_t NodeRtcPeer::send(const std::uint8_t* bytes, std::uint64_t length, std::int32_t timeout_ms) {
  return impl_->send(bytes, length, timeout_ms);
}

void NodeRtcPeer::close() { impl_->close(); }

bool node_webrtc_compiled() { return true; }

NodeRtcTickCounts node_rtc_tick_counts() {
  return {loop_ticks.load(std::memory_order_relaxed), still_ticks.load(std::memory_order_relaxed)};
}

NodeRtcBatchCounts node_rtc_batch_counts() {
  return {batched_sends.load(std::memory_order_relaxed), coalesced_reads.load(std::memory_order_relaxed),
          cut_reads.load(std::memory_order_relaxed), late_reads.load(std::memory_order_relaxed)};
}

}  // namespace orvik
