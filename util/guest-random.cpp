// Guest random bytes.
#include "util/guest-random.h"

#include <assert.h>
#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <glib.h>

#include "util/cutils.h"
#include "util/icount.h"

// The calling thread's generator, freed when the thread ends.
struct ThreadRand {
    // Stays null until the thread is seeded or first draws deterministic bytes.
    GRand *rand = nullptr;
    ~ThreadRand()
    {
        if (rand) {
            g_rand_free(rand);
        }
    }
};
static thread_local ThreadRand thread_rand_holder;
#define thread_rand (thread_rand_holder.rand)

static bool deterministic;

static int glib_random_bytes(void *buf, size_t len)
{
    GRand *rand = thread_rand;
    size_t i;
    uint32_t x;

    if (!rand) {
        thread_rand = rand = g_rand_new();  // seeded from system randomness
    }
    for (i = 0; i + 4 <= len; i += 4) {
        // Fixing the byte order makes one seed give the same bytes on little- and big-endian
        // hosts.
        x = GUINT32_TO_LE(g_rand_int(rand));
        memcpy((char *)buf + i, &x, 4);
    }
    if (i < len) {
        x = GUINT32_TO_LE(g_rand_int(rand));
        // For a length of 6, one whole word fills bytes 0 to 3 and the low two bytes of a second
        // word fill the rest; its other two are discarded.
        memcpy((char *)buf + i, &x, len - i);
    }
    return 0;
}

// The host's cryptographic random source.
static int host_random_bytes(void *buf, size_t len, Error **errp)
{
    char *p = (char *)buf;
    while (len) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error_setg_errno(errp, errno, "getrandom() failed");
            return -1;
        }
        // getrandom() may deliver fewer bytes than asked, so the loop continues after those
        // received.
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

// The record/replay engine's log of random bytes; weak so that programs
// without it link (replay_mode then stays "none").
void replay_save_random(int ret, const void *buf, size_t len) __attribute__((weak));
int replay_read_random(void *buf, size_t len) __attribute__((weak));

int yavo_guest_getrandom(void *buf, size_t len, Error **errp)
{
    // Replay comes first, so neither random source is touched and the logged result is returned.
    if (replay_mode == REPLAY_MODE_PLAY && replay_read_random) {
        return replay_read_random(buf, len);
    }
    int ret = deterministic ? glib_random_bytes(buf, len) : host_random_bytes(buf, len, errp);
    if (replay_mode == REPLAY_MODE_RECORD && replay_save_random) {
        replay_save_random(ret, buf, len);
    }
    return ret;
}

void yavo_guest_getrandom_nofail(void *buf, size_t len)
{
    (void)yavo_guest_getrandom(buf, len, &error_fatal);
}

static GRand *rand_from_seed(uint64_t seed)
{
    guint32 words[2] = {(guint32)seed, (guint32)(seed >> 32)};  // low word first
    return g_rand_new_with_seed_array(words, 2);
}

// Called in the creating thread: drawing the new thread's seed from this generator makes it follow
// from the main seed. Part 2 then runs in the new thread.
uint64_t yavo_guest_random_seed_thread_part1(void)
{
    if (deterministic) {
        uint64_t ret;
        glib_random_bytes(&ret, sizeof(ret));
        return ret;
    }
    return 0;
}

void yavo_guest_random_seed_thread_part2(uint64_t seed)
{
    // Must run before the thread draws any bytes, since glib_random_bytes() would already have
    // made a generator with an unrepeatable seed.
    assert(thread_rand == NULL);
    if (deterministic) {
        thread_rand = rand_from_seed(seed);
    }
}

int yavo_guest_random_seed_main(const char *optarg, Error **errp)
{
    uint64_t seed;
    if (parse_uint_full(optarg, 0, &seed)) {
        error_setg(errp, "Invalid seed number: %s", optarg);
        return -1;
    }
    // Set before part 2, which ignores the seed while this is false.
    deterministic = true;
    yavo_guest_random_seed_thread_part2(seed);
    return 0;
}
