/*
 * Gives a test a whole client stack over a demo server. SetUp builds the state, the signed-in
 * transport, the library and the queue in that order, since the library takes the state and the
 * transport, and TearDown takes them apart in reverse. A test picks a catalogue entry and passes
 * it to an install or launch helper, which wraps the library call in a job and blocks the test
 * thread until the queue has ended it. Results are then compared with what the server serves,
 * fetched under a second token so that the client's own transport is not its own witness, and with
 * the documents in the data folder.
 */
#pragma once
// The end-to-end fixture: the real library server with its demo content, a
// transport signed in as the demo member over loopback, a state in a private
// data folder, the library and the job queue.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "e2e_support.hpp"
#include "install/library.hpp"
#include "install/packages.hpp"
#include "jobs/jobs.hpp"
#include "launch_support.hpp"
#include "package/catalog.hpp"
#include "state/state.hpp"
#include "support/demo_server.hpp"
#include "transport/transport.hpp"

namespace oxle::e2e {

using launch_test::RecordingDesktop;

inline constexpr const char* PREREQUISITE = "oxle-demo-redist";
inline constexpr const char* MINECRAFT = "tutorial-island";
inline constexpr const char* PLAYER = "Ada Lovelace";  // a space shows the name stays one argument

class EndToEnd : public test::DemoServer {
  protected:
    void SetUp() override {
        DemoServer::SetUp();
        // A fatal assertion leaves just the function it stands in, so a failed server start has to
        // be noticed here before server and member are used.
        if (HasFatalFailure()) return;
        // Links are resolved first because tests compare these paths, as text too, with the ones
        // the client records and starts programs with.
        client = fs::canonical(dir.path()) / "client";
        StateOptions options;
        options.root = client / "data";
        options.legacy = client / "v1";
        options.assets = client / "assets";
        state = std::make_unique<State>(options);
        {
            // The settings are shared with job threads, so they are changed and saved under the
            // state's lock, and the block releases it before the library and the queue are built.
            std::lock_guard guard(state->lock);
            state->settings["install_dir"] = games_root().string();
            state->settings["minecraft_username"] = PLAYER;
            state->save();
        }
        net = std::make_unique<Transport>(server->origin());
        net->login(member.first, member.second);
        library = std::make_unique<Library>(*state, *net);
        queue = std::make_unique<JobQueue>([this] {
            { std::lock_guard guard(ended_mutex); }
            ended.notify_all();
        });
        catalogue = net->api("/api/v2/catalog").value().at("games");
        // An independent sign-in for reading packages and manifests as the server serves them.
        token = server->login(member.first, member.second, "e2e oracle");
    }

    void TearDown() override {
        // The queue goes first because its jobs use the library and the desktop, and its callback
        // uses the mutex and the condition variable.
        queue.reset();
        library.reset();
        // There is no transport when SetUp returned early. A failed sign-out is reported without
        // leaving the function, so the rest is still taken down.
        if (net) {
            try {
                net->logout();
            } catch (const std::exception& error) {
                ADD_FAILURE() << "sign-out failed: " << error.what();
            }
        }
        net.reset();
        state.reset();
        DemoServer::TearDown();
    }

    fs::path games_root() const { return client / "games"; }
    fs::path data_root() const { return client / "data"; }
    fs::path prerequisite_folder() const { return data_root() / "dependencies" / "managed" / PREREQUISITE; }
    fs::path runtimes_folder() const { return data_root() / "dependencies" / "minecraft"; }

    Json entry(const std::string& id) const {
        for (const auto& game : catalogue)
            if (game.at("id") == id) return game;
        // An unknown id fails the test without stopping it; the empty object returned then makes a
        // later at() throw.
        ADD_FAILURE() << "the demo catalogue has no " << id;
        return Json::object();
    }

    // Runs one job on the queue and waits for it to end.
    std::shared_ptr<Job> run(const std::string& key, const std::string& title, Job::Action action) {
        auto job = queue->add(key, title, std::move(action));
        std::unique_lock guard(ended_mutex);
        // The condition is tested before sleeping, so a job that ended before the lock was taken
        // is seen at once. After a timeout the job is returned unfinished.
        EXPECT_TRUE(ended.wait_for(guard, test::HANG, [&] { return job->finished(); })) << title << " hung";
        return job;
    }
    std::shared_ptr<Job> install(const Json& game) {
        // The entry is captured by value, because the job runs on the queue and may outlive this
        // call if the wait times out.
        return run(game.at("id").get<std::string>(), "Install · " + game.at("name").get<std::string>(),
                   [this, game](Job& job) { library->install(game, job); });
    }
    std::shared_ptr<Job> launch(const Json& game) {
        // The prefix keeps a launch's key apart from the install key of the same game, which is
        // the bare id.
        return run("launch:" + game.at("id").get<std::string>(),
                   "Launch · " + game.at("name").get<std::string>(),
                   [this, game](Job& job) { library->prepare_launch(game, job, desktop); });
    }
    // Asserts through the caller: ASSERT_NO_FATAL_FAILURE(install_ok(...)).
    void install_ok(const Json& game) {
        auto job = install(game);
        ASSERT_EQ(job->current_state(), "complete") << job->current_detail();
    }
    void launch_ok(const Json& game) {
        auto job = launch(game);
        ASSERT_EQ(job->current_state(), "complete") << job->current_detail();
    }

    // The bytes the server serves for a library file address.
    std::string served(const Json& address) {
        test::Reply reply = server->call("GET", address.get<std::string>(), token);
        EXPECT_EQ(reply.status, 200) << address;
        return reply.body;
    }
    // What the package of `game` for this computer holds once installed.
    Tree package_tree(const Json& game) {
        const Json build = build_for(game);
        const std::string bytes = served(build.at("download"));
        EXPECT_EQ(sha256_hex(bytes), build.at("sha256")) << "the catalogue's hash does not match the package";
        if (build.value("archive_type", "zip") == "none")
            return {{build.at("executable").get<std::string>(), file_entry(bytes, std::nullopt)}};
        return zip_tree(bytes);
    }
    Json manifest(const std::string& kind) {
        // The kind is used twice: "runtimes" fetches api/runtimes.json and then takes the member
        // "runtimes" from it.
        return parse_json_limited(served("/api/v2/files?path=api%2F" + kind + ".json")).at(kind);
    }

    Json installed_file() const { return read_document(data_root() / "installed.json"); }
    Json recent_file() const { return read_document(data_root() / "recent.json"); }
    Json expected_record(const Json& game, const fs::path& folder) const {
        return Json{{"version", game.at("version")},
                    {"path", folder.string()},
                    {"os", "linux"},
                    {"architecture", current_architecture()}};
    }

    // Everything a step must leave alone: the other state documents.
    std::map<std::string, std::string> other_documents() const {
        std::map<std::string, std::string> out;
        for (const char* name : {"settings.json", "favourites.json", "recent.json"})
            out[name] = read_file(data_root() / name);
        return out;
    }

    void expect_no_leftovers() const {
        EXPECT_TRUE(names_in(data_root() / "temp").empty()) << "a download was left in temp";
        for (const auto& name : names_in(games_root()))
            EXPECT_FALSE(name.starts_with(".oxle-stage-")) << "a staging folder was left: " << name;
    }

    fs::path client;
    std::unique_ptr<State> state;
    std::unique_ptr<Transport> net;
    std::unique_ptr<Library> library;
    RecordingDesktop desktop{true};
    std::mutex ended_mutex;
    std::condition_variable ended;
    // Declared after the things its callback and jobs use, so it is also destroyed before them if
    // TearDown never ran.
    std::unique_ptr<JobQueue> queue;
    Json catalogue;
    std::string token;
};

}  // namespace oxle::e2e
