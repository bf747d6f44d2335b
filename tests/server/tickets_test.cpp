// Tickets end to end: members write and follow their own conversations,
// administrators answer and set statuses, and each refusal says why.
#include "support/demo_server.hpp"

#include <set>

namespace oxle::test {
namespace {

using Tickets = DemoServer;

// Fills every field with text, so a test can spoil one of them and leave the rest valid. Bodies
// with a missing field or a value of the wrong type cannot be built here and are written out as
// JSON where needed.
json message(const std::string& kind, const std::string& subject, const std::string& body) {
    return json{{"kind", kind}, {"subject", subject}, {"body", body}, {"game_id", ""}};
}

// Follows one ticket through both roles: the member creates it, both sides list it, each adds a
// reply, the administrator changes the status, and then the conversation and the audit are
// checked. The replies must be sent in this order, because the messages are checked by index
// later.
TEST_F(Tickets, MemberWritesAdministratorAnswersAndSetsStatus) {
    std::string member_token = server->login(member.first, member.second);
    std::string admin_token = server->login(admin.first, admin.second);

    json sent = message("bug", "Crash on start", "Line one\nline two");
    sent["game_id"] = "ember-keep";
    Reply created = server->call("POST", "/api/v2/tickets", member_token, sent);
    ASSERT_EQ(created.status, 201) << created.body;
    std::int64_t id = created.value()["id"].get<std::int64_t>();
    std::string path = "/api/v2/tickets/" + std::to_string(id);

    Reply own = server->call("GET", "/api/v2/tickets", member_token);
    ASSERT_EQ(own.status, 200);
    ASSERT_FALSE(own.value().empty());
    // The ticket just created has to come first in the member's own list, ahead of any older one.
    json first = own.value()[0];
    EXPECT_EQ(first["id"], id);
    EXPECT_EQ(first["subject"], "Crash on start");
    EXPECT_EQ(first["kind"], "bug");
    EXPECT_EQ(first["status"], "new");
    // The author's id is left out of the member's list, while the administrator's inbox must carry
    // it as an integer.
    for (const auto& item : own.value()) EXPECT_FALSE(item.contains("user_id"));

    Reply inbox = server->call("GET", "/api/v2/admin/tickets", admin_token);
    ASSERT_EQ(inbox.status, 200);
    bool found = false;
    for (const auto& item : inbox.value())
        if (item["id"] == id) {
            found = true;
            EXPECT_TRUE(item["user_id"].is_number_integer());
            EXPECT_EQ(item["subject"], "Crash on start");
        }
    EXPECT_TRUE(found);

    EXPECT_EQ(server->call("POST", path + "/replies", admin_token, json{{"body", "On it."}}).status, 201);
    EXPECT_EQ(server->call("POST", path + "/replies", member_token, json{{"body", "Thanks"}}).status, 201);
    EXPECT_EQ(server
                  ->call("PATCH", "/api/v2/admin/tickets/" + std::to_string(id), admin_token,
                         json{{"status", "planned"}})
                  .status,
              200);

    Reply conversation = server->call("GET", path, member_token);
    ASSERT_EQ(conversation.status, 200);
    json c = conversation.value();
    EXPECT_EQ(c["id"], id);
    EXPECT_EQ(c["status"], "planned");
    EXPECT_EQ(c["kind"], "bug");
    // The opening text counts as the first message, so one creation and two replies make three.
    // The status change adds none.
    ASSERT_EQ(c["messages"].size(), 3u);
    EXPECT_EQ(c["messages"][0]["body"], "Line one\nline two");
    EXPECT_EQ(c["messages"][0]["username"], member.first);
    EXPECT_EQ(c["messages"][0]["role"], "member");
    EXPECT_EQ(c["messages"][1]["username"], admin.first);
    EXPECT_EQ(c["messages"][1]["role"], "admin");
    EXPECT_EQ(c["messages"][2]["body"], "Thanks");

    // Creation, the administrator's reply and the status change are in the audit; the member's reply is not.
    Reply events = server->call("GET", "/api/v2/admin/audit", admin_token);
    ASSERT_EQ(events.status, 200);
    int created_events = 0, replies = 0, statuses = 0;
    // Audit details name a ticket as "#" and its id; entries without that mark belong to other
    // events and are skipped below.
    std::string mark = "#" + std::to_string(id);
    for (const auto& e : events.value()) {
        std::string detail = e["detail"];
        if (detail.find(mark) == std::string::npos) continue;
        // Each comparison yields 0 or 1, so the three sums count matching entries per action and
        // would also reveal an event recorded twice.
        created_events += e["action"] == "ticket_created";
        replies += e["action"] == "ticket_replied";
        statuses += e["action"] == "ticket_status";
    }
    EXPECT_EQ(created_events, 1);
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(statuses, 1);
}

// A foreign ticket must answer 404, just like an id that does not exist, so the status does not
// tell a member that the ticket is there. The administrator routes answer 403 instead, since there
// the role is refused and not the single ticket.
TEST_F(Tickets, OthersTicketsReadAsMissing) {
    auto second = server->account("demo second member: ");
    std::string member_token = server->login(member.first, member.second);
    std::string other_token = server->login(second.first, second.second);
    Reply created = server->call("POST", "/api/v2/tickets", member_token, message("bug", "Mine", "Private"));
    ASSERT_EQ(created.status, 201);
    // dump() turns the numeric id into its digits, which serve both for building paths and for
    // comparing with other dumped ids.
    std::string id = created.value()["id"].dump();

    EXPECT_EQ(server->call("GET", "/api/v2/tickets/" + id, other_token).status, 404);
    EXPECT_EQ(
        server->call("POST", "/api/v2/tickets/" + id + "/replies", other_token, json{{"body", "x"}}).status,
        404);
    EXPECT_EQ(server->call("GET", "/api/v2/tickets/999999", member_token).status, 404);
    // value() returns the parsed array by value, so the loop keeps it alive after the temporary
    // reply is gone. Looping over an element of it, as in value()["files"], would leave a dangling
    // reference before C++23.
    for (const auto& item : server->call("GET", "/api/v2/tickets", other_token).value())
        EXPECT_NE(item["id"].dump(), id);
    // Members reach neither the inbox nor the status change.
    EXPECT_EQ(server->call("GET", "/api/v2/admin/tickets", member_token).status, 403);
    EXPECT_EQ(server->call("PATCH", "/api/v2/admin/tickets/" + id, member_token, json{{"status", "resolved"}})
                  .status,
              403);
    // Without a token the answer is 401, as opposed to the 403 for a known user who lacks the
    // role.
    EXPECT_EQ(server->call("GET", "/api/v2/tickets").status, 401);
}

TEST_F(Tickets, RefusalsSayWhy) {
    std::string token = server->login(member.first, member.second);
    std::string admin_token = server->login(admin.first, admin.second);
    struct Case {
        const char* name;
        json body;
        // A piece of text the error detail must contain: the name of the offending field, or the
        // limit that was passed.
        const char* detail_part;
    };
    // Each row breaks one rule and keeps the other fields acceptable, so the detail can be tied to
    // that rule. The two length rows are one character over their limits, 201 against 200 and
    // 20001 against 20000.
    const std::vector<Case> cases = {
        {"unknown kind", message("question", "S", "B"), "kind"},
        {"kind not text", json{{"kind", 3}, {"subject", "S"}, {"body", "B"}}, "kind"},
        {"empty subject", message("bug", "", "B"), "subject"},
        {"blank subject", message("bug", " \t\n", "B"), "subject"},
        {"blank body", message("bug", "S", "\n  "), "body"},
        {"subject not text", json{{"kind", "bug"}, {"subject", json::array()}, {"body", "B"}}, "subject"},
        {"body not text", json{{"kind", "bug"}, {"subject", "S"}, {"body", nullptr}}, "body"},
        {"body missing", json{{"kind", "bug"}, {"subject", "S"}}, "body"},
        {"game id not text", json{{"kind", "bug"}, {"subject", "S"}, {"body", "B"}, {"game_id", 7}},
         "game_id"},
        {"subject over 200", message("bug", std::string(201, 's'), "B"), "200"},
        {"body over 20000", message("bug", "S", std::string(20001, 'b')), "20000"},
    };
    for (const auto& c : cases) {
        Reply r = server->call("POST", "/api/v2/tickets", token, c.body);
        EXPECT_EQ(r.status, 400) << c.name;
        EXPECT_NE(r.detail().find(c.detail_part), std::string::npos) << c.name << ": " << r.detail();
    }
    // Limits count characters, not bytes: 200 two-byte characters pass.
    std::string wide;
    // Each round appends one character of two bytes, giving 200 characters in 400 bytes. A limit
    // that counted bytes would refuse this subject.
    for (int i = 0; i < 200; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(server->call("POST", "/api/v2/tickets", token, message("bug", wide, "B")).status, 201);
    EXPECT_EQ(server->call("GET", "/api/v2/tickets", token).status, 200);

    // The reply and status checks below need a ticket that exists; otherwise a 404 could hide the
    // 400 they look for.
    Reply created = server->call("POST", "/api/v2/tickets", token, message("bug", "S", "B"));
    ASSERT_EQ(created.status, 201);
    std::string id = created.value()["id"].dump();
    Reply blank_reply =
        server->call("POST", "/api/v2/tickets/" + id + "/replies", token, json{{"body", "  "}});
    EXPECT_EQ(blank_reply.status, 400);
    EXPECT_FALSE(blank_reply.detail().empty());
    // Covers an unknown word, an empty text, a number and null: wrong values as well as wrong
    // types must be refused with a reason.
    for (const json& status : {json("closed"), json(""), json(3), json(nullptr)}) {
        Reply r = server->call("PATCH", "/api/v2/admin/tickets/" + id, admin_token, json{{"status", status}});
        EXPECT_EQ(r.status, 400) << status.dump();
        EXPECT_FALSE(r.detail().empty());
    }
    // The status is an acceptable one here, so the 404 can only come from the unknown id.
    EXPECT_EQ(server->call("PATCH", "/api/v2/admin/tickets/999999", admin_token, json{{"status", "resolved"}})
                  .status,
              404);
}

// Checks the data the demo server starts with, which must hold enough audit entries to fill one
// page and leave some for a second.
TEST_F(Tickets, DemoHoldsConversationsFromTwoMembersAndAFullAuditPage) {
    std::string admin_token = server->login(admin.first, admin.second);
    Reply inbox = server->call("GET", "/api/v2/admin/tickets", admin_token);
    ASSERT_EQ(inbox.status, 200);
    // The set drops repeated authors, so three or more tickets must come from exactly two
    // different members.
    std::set<std::int64_t> authors;
    for (const auto& item : inbox.value()) authors.insert(item["user_id"].get<std::int64_t>());
    EXPECT_GE(inbox.value().size(), 3u);
    EXPECT_EQ(authors.size(), 2u);

    Reply page = server->call("GET", "/api/v2/admin/audit", admin_token);
    ASSERT_EQ(page.status, 200);
    ASSERT_EQ(page.value().size(), 200u);
    // Entries run from newest to oldest, so the last one has the smallest id and marks where the
    // next page begins. The bound is exclusive: if the page ended at id 51, the older page would
    // have to start at 50 or lower.
    std::int64_t last = page.value().back()["id"];
    EXPECT_GT(page.value().front()["id"].get<std::int64_t>(), last);
    Reply older = server->call("GET", "/api/v2/admin/audit?before=" + std::to_string(last), admin_token);
    ASSERT_EQ(older.status, 200);
    ASSERT_FALSE(older.value().empty());
    EXPECT_LT(older.value().front()["id"].get<std::int64_t>(), last);
}

}  // namespace
}  // namespace oxle::test
