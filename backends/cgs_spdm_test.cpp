// The confidential guest support base and the SPDM socket client against a
// responder socket on the loopback interface.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "backends/confidential-guest-support.h"
#include "util/module.h"

namespace {

// Checks the refusing defaults of the abstract guest support class, then runs the SPDM socket
// client against a plain TCP socket that plays the responder. The fixture holds both ends in one
// thread: the test queues response frames on the server side first, calls the client, and then
// reads what the client sent. This works without blocking because the kernel buffers the small
// frames. The remaining cases cover a peer that vanishes and a port without a listener.
TEST(ConfidentialGuestTest, BaseRefusesEverything)
{
    module_call_init(MODULE_INIT_YOM);
    ObjectClass *oc = object_class_by_name(TYPE_CONFIDENTIAL_GUEST_SUPPORT);
    ASSERT_NE(oc, nullptr);
    EXPECT_TRUE(object_class_is_abstract(oc));
    ConfidentialGuestSupportClass *c = CONFIDENTIAL_GUEST_SUPPORT_CLASS(oc);
    EXPECT_FALSE(c->check_support(0, 0, 0, 0));
    Error *err = NULL;
    EXPECT_EQ(c->set_guest_policy(0, 0, NULL, 0, NULL, 0, &err), -1);
    EXPECT_STREQ(error_get_pretty(err),
                 "Setting confidential guest policy is not supported for this platform");
    error_free(err);
}

class SpdmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero, so the system picks a free one; getsockname then reads back
        // which.
        ASSERT_EQ(bind(listener, (struct sockaddr *)&a, sizeof(a)), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        socklen_t len = sizeof(a);
        getsockname(listener, (struct sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
        client = spdm_socket_connect(port, &error_abort);
        ASSERT_GE(client, 0);
        // The connection waits in the backlog: accepting does not block.
        server = accept(listener, NULL, NULL);
        ASSERT_GE(server, 0);
    }
    void TearDown() override
    {
        close(client);
        // A test that closes the server end itself sets it to -1 to avoid a second close here.
        if (server >= 0) {
            close(server);
        }
        close(listener);
    }
    // Writes one frame as the responder would. The announced length is a separate argument, so a
    // header can promise more than the payload holds.
    void frame(uint32_t cmd, uint32_t transport, uint32_t len, const std::vector<uint8_t> &payload)
    {
        uint32_t h[3] = {htonl(cmd), htonl(transport), htonl(len)};
        ASSERT_EQ(write(server, h, sizeof(h)), (ssize_t)sizeof(h));
        if (!payload.empty()) {
            ASSERT_EQ(write(server, payload.data(), payload.size()), (ssize_t)payload.size());
        }
    }
    int listener = -1, client = -1, server = -1;
    uint16_t port = 0;
};

TEST_F(SpdmTest, RequestAndResponse)
{
    // The response is queued before the request goes out.
    frame(0x0001, 1, 3, {7, 8, 9});
    uint8_t req[2] = {1, 2};
    uint8_t rsp[16];
    // The result is the payload length, 3, without the 12 header bytes.
    EXPECT_EQ(spdm_socket_rsp(client, 1, req, 2, rsp, sizeof(rsp)), 3u);
    EXPECT_EQ(rsp[2], 9);
    uint32_t h[3];
    ASSERT_EQ(recv(server, h, sizeof(h), MSG_WAITALL), (ssize_t)sizeof(h));
    EXPECT_EQ(ntohl(h[0]), 1u);
    // The third header word announces the two request bytes that follow.
    EXPECT_EQ(ntohl(h[2]), 2u);
    uint8_t got[2];
    ASSERT_EQ(recv(server, got, 2, MSG_WAITALL), 2);
    EXPECT_EQ(got[1], 2);

    // Too long for the buffer: 0, payload left unread.
    frame(0x0001, 1, 5000, {});
    // The frame consists of a header alone, so nothing is left over and the next read starts at a
    // fresh header.
    EXPECT_EQ(spdm_socket_receive(client, 1, rsp, 4096), 0u);
    // An unknown command: 0 although the payload was read.
    frame(0x0005, 1, 1, {42});
    frame(0x0001, 1, 1, {43});
    std::vector<uint8_t> big(8192);
    // This call consumes just the 0x0005 frame; the one carrying 43 stays queued.
    EXPECT_EQ(spdm_socket_receive(client, 1, big.data(), big.size()), 0u);
    spdm_socket_close(client, 1);
    ASSERT_EQ(recv(server, h, sizeof(h), MSG_WAITALL), (ssize_t)sizeof(h));
    // The request was drained above, so the next words from the client are the shutdown header.
    EXPECT_EQ(ntohl(h[0]), 0xFFFEu);
}

TEST_F(SpdmTest, ResponderGoneMidHeader)
{
    uint32_t half = htonl(1);
    // Sends 4 of the 12 header bytes; the close then ends the stream and the client's read fails
    // instead of waiting.
    ASSERT_EQ(write(server, &half, sizeof(half)), (ssize_t)sizeof(half));
    close(server);
    server = -1;
    uint8_t rsp[16];
    EXPECT_EQ(spdm_socket_receive(client, 1, rsp, sizeof(rsp)), 0u);
}

TEST(SpdmConnectTest, NoResponder)
{
    // A port held by a socket that never listens refuses connections.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (struct sockaddr *)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, (struct sockaddr *)&a, &len);
    Error *err = NULL;
    EXPECT_EQ(spdm_socket_connect(ntohs(a.sin_port), &err), -1);
    close(s);
    ASSERT_NE(err, nullptr);
    // Finding the text at position 0 makes this a prefix check, since the rest of the message
    // depends on the system error.
    EXPECT_EQ(std::string(error_get_pretty(err)).rfind("cannot connect", 0), 0u);
    error_free(err);
}

}  // namespace
