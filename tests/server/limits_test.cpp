// The server against members and strangers who try to make it hold more than
// it should: bodies without a token, bodies beyond the memory set aside for
// them, and lists a member can grow past what the client reads.
#include "raw_client.hpp"
#include "support/demo_server.hpp"
#include "support/waiting.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <fstream>

namespace oxle::test {
namespace {

using namespace std::chrono_literals;

// The peak resident memory of a process in KiB, from the kernel's own count.
long peak_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

std::string body_head(const std::string& method, const std::string& path, std::size_t length,
                      const std::string& token) {
    std::string head = method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
    return head + "Content-Length: " + std::to_string(length) + "\r\nExpect: 100-continue\r\n\r\n";
}

using Limits = DemoServer;

TEST_F(Limits, BodiesWithoutAValidTokenAreRefusedBeforeAByteIsRead) {
    struct Case {
        const char* method;
        const char* path;
        const char* token;
        std::size_t length;
    };
    const Case cases[] = {
        {"POST", "/api/v2/tickets", "", 8u << 20},
        {"POST", "/api/v2/tickets", "not-a-token", 8u << 20},
        {"PUT", "/api/v2/admin/documents/prerequisites", "", 24u << 20},
        {"PUT", "/api/v2/collections/0", "forged", 1000},
        {"POST", "/api/v2/admin/uploads", "", 4000},
        {"PUT", "/api/v2/admin/uploads/1/chunk?offset=0", "", 1u << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " token '" + c.token + "'");
        RawClient client(server->port());
        ASSERT_TRUE(client.send(body_head(c.method, c.path, c.length, c.token)));
        // Answered on the headers: no "100 Continue" asks for the body first.
        EXPECT_EQ(client.read(12, 20s), "HTTP/1.1 401");
    }
    // Sign-in takes its small body without a token, as before.
    RawClient signing_in(server->port());
    ASSERT_TRUE(signing_in.send(body_head("POST", "/api/v2/login", 50, "")));
    EXPECT_EQ(signing_in.read(12, 20s), "HTTP/1.1 100");
}

TEST_F(Limits, StrangersSendingLargeBodiesLeaveMemoryBounded) {
    long before = peak_kib(server->pid());
    ASSERT_GT(before, 0);
    // 100 strangers from 10 addresses each try to send a 8 MiB ticket body.
    const std::string body(8u << 20, 'x');
    std::vector<std::unique_ptr<RawClient>> strangers;
    for (int i = 0; i < 100; ++i) {
        strangers.push_back(
            std::make_unique<RawClient>(server->port(), "127.0.1." + std::to_string(1 + i % 10)));
        std::string head = body_head("POST", "/api/v2/tickets", body.size(), "");
        head.erase(head.find("Expect:"), std::string("Expect: 100-continue\r\n").size());
        ASSERT_TRUE(strangers.back()->send(head));
    }
    int refused = 0;
    for (auto& client : strangers) {
        client->send(body.substr(0, 256 * 1024));  // what fits before the server closes
        if (client->read(12, 20s) == "HTTP/1.1 401") ++refused;
    }
    EXPECT_EQ(refused, 100);
    // Under 100 of the 800 MiB the strangers offered.
    EXPECT_LT(peak_kib(server->pid()) - before, 100 * 1024);
}

TEST_F(Limits, OneMemberCannotHoldMoreThanItsShareOfBodyMemory) {
    std::string token = server->login(member.first, member.second);
    // Each ticket body may be up to 8 MiB; a member holds at most 32 MiB of bodies at once.
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawClient>(server->port()));
        ASSERT_TRUE(held.back()->send(body_head("POST", "/api/v2/tickets", 8u << 20, token)));
        ASSERT_EQ(held.back()->read(12, 20s), "HTTP/1.1 100") << i;
    }
    RawClient over(server->port());
    ASSERT_TRUE(over.send(body_head("POST", "/api/v2/tickets", 8u << 20, token)));
    std::string reply = over.read(4096, 20s);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 503") << reply;
    EXPECT_NE(reply.find("Retry-After: 2"), std::string::npos) << reply;
    // Another member is not held back by it.
    std::string admin_token = server->login(admin.first, admin.second);
    RawClient other(server->port());
    ASSERT_TRUE(other.send(body_head("POST", "/api/v2/tickets", 8u << 20, admin_token)));
    EXPECT_EQ(other.read(12, 20s), "HTTP/1.1 100");
    // Once a held body is gone, its share is free again.
    held.pop_back();
    EXPECT_TRUE(eventually([&] {
        RawClient again(server->port());
        return again.send(body_head("POST", "/api/v2/tickets", 8u << 20, token)) &&
               again.read(12, 20s) == "HTTP/1.1 100";
    }));
}

}  // namespace
}  // namespace oxle::test
