/*
 * Checks the rules of a Job on its own, with no queue: which calls may change its phase, pause and
 * cancel flag, and what a snapshot then shows. A table drives one fresh job per row from a single
 * thread, through a starting phase, an optional pause and one event. The checkpoint and timed wait
 * tests add a second thread, because there one side blocks until the other resumes or cancels. The
 * last tests pin the JSON form of a snapshot and the set of phases that count as final.
 */
#include <gtest/gtest.h>

#include <thread>

#include "jobs/jobs.hpp"
#include "support.hpp"

namespace oxle {
namespace {

// Each value stands for one call on the job. The phase events also fix the detail text passed
// along, which the rows then expect back.
enum class Event {
    TogglePause,
    Cancel,
    PhaseVerifying,
    PhaseComplete,
    PhaseCancelledByWorker,
    PhasePreparing
};

// One row: how to bring the job to its start, the event, and what must hold afterwards. Phase and
// state are separate because a pause hides the phase without replacing it: a job paused while
// downloading keeps phase "downloading" but reports state "paused".
struct Transition {
    std::string name;
    std::string from_phase;  // reached with set_phase(from_phase, "before")
    bool from_paused;
    Event event;
    std::string phase;
    std::string state;
    std::string detail;
    // The raw pause flag, which can outlast the pause itself. A queued job that is paused and then
    // cancelled reports state "cancelled" with this still true.
    bool paused;
    // Whether a cancel request is on record, not whether the job has ended. A cancel on an already
    // finished job is ignored and leaves it false.
    bool cancel_flag;
};

class JobTransition : public testing::TestWithParam<Transition> {};

// One job, driven from the test thread through the same calls the worker,
// the operations, the downloads view and the tray make.
TEST_P(JobTransition, MovesAsTheStateMachineSays) {
    const auto& c = GetParam();
    // The work function is empty, so phase changes come from the calls below and not from the
    // job's own work.
    Job job("k", "Install · Game", [](Job&) {});
    // "queued" is the phase a new job starts in, so those rows make no call and expect an empty
    // detail instead of "before".
    if (c.from_phase != "queued") {
        job.set_phase(c.from_phase, "before");
    }
    // The pause comes after the phase so that it is taken in the phase the row names; whether a
    // pause is accepted depends on that phase.
    if (c.from_paused) {
        job.toggle_pause();
    }
    switch (c.event) {
        case Event::TogglePause:
            job.toggle_pause();
            break;
        case Event::Cancel:
            job.cancel();
            break;
        case Event::PhaseVerifying:
            job.set_phase("verifying", "checking");
            break;
        case Event::PhaseComplete:
            job.set_phase("complete", "done");
            break;
        case Event::PhaseCancelledByWorker:
            job.set_phase("cancelled", CANCELLED_DETAIL);
            break;
        case Event::PhasePreparing:
            // No detail is passed here. The row that uses it starts from "failed" and expects
            // "before" to survive, so a refused phase change must leave the old detail alone too.
            job.set_phase("preparing");
            break;
    }
    EXPECT_EQ(job.current_phase(), c.phase);
    auto snap = job.snapshot();
    EXPECT_EQ(snap.state, c.state);
    EXPECT_EQ(snap.detail, c.detail);
    EXPECT_EQ(snap.paused, c.paused);
    EXPECT_EQ(job.cancel_requested(), c.cancel_flag);
    // Finished must agree with the visible state. Cancelling a paused download sets the flag, yet
    // the state stays "paused" and the job is not finished until its worker reacts.
    EXPECT_EQ(job.finished(), is_terminal(c.state));
}

const std::string CD = CANCELLED_DETAIL;

// Cancel acts in two ways: a queued job becomes "cancelled" at once, while a running one only gets
// the flag and keeps its phase until a checkpoint. Pausing is ignored in "committing", "running
// installer" and the final phases. For example, "paused_set_phase" pauses in "downloading" and
// then sets "verifying": the phase moves on and the detail becomes "checking", but the state stays
// "paused".
INSTANTIATE_TEST_SUITE_P(
    Table, JobTransition,
    testing::Values(Transition{"queued_cancel", "queued", false, Event::Cancel, "cancelled", "cancelled", "",
                               false, true},
                    Transition{"queued_pause", "queued", false, Event::TogglePause, "queued", "paused", "",
                               true, false},
                    Transition{"queued_paused_resume", "queued", true, Event::TogglePause, "queued", "queued",
                               "", false, false},
                    Transition{"queued_paused_cancel", "queued", true, Event::Cancel, "cancelled",
                               "cancelled", "", true, true},
                    Transition{"running_set_phase", "downloading", false, Event::PhaseVerifying, "verifying",
                               "verifying", "checking", false, false},
                    Transition{"paused_set_phase", "downloading", true, Event::PhaseVerifying, "verifying",
                               "paused", "checking", true, false},
                    Transition{"running_pause", "downloading", false, Event::TogglePause, "downloading",
                               "paused", "before", true, false},
                    Transition{"running_resume", "extracting", true, Event::TogglePause, "extracting",
                               "extracting", "before", false, false},
                    Transition{"committing_pause", "committing", false, Event::TogglePause, "committing",
                               "committing", "before", false, false},
                    Transition{"installer_pause", "running installer", false, Event::TogglePause,
                               "running installer", "running installer", "before", false, false},
                    Transition{"running_cancel_waits_for_checkpoint", "downloading", false, Event::Cancel,
                               "downloading", "downloading", "before", false, true},
                    Transition{"paused_complete", "uploading", true, Event::PhaseComplete, "complete",
                               "complete", "done", true, false},
                    Transition{"paused_cancel_keeps_phase", "downloading", true, Event::Cancel, "downloading",
                               "paused", "before", true, true},
                    Transition{"complete_pause", "complete", false, Event::TogglePause, "complete",
                               "complete", "before", false, false},
                    Transition{"complete_cancel", "complete", false, Event::Cancel, "complete", "complete",
                               "before", false, false},
                    Transition{"failed_pause", "failed", false, Event::TogglePause, "failed", "failed",
                               "before", false, false},
                    Transition{"cancelled_cancel", "cancelled", false, Event::Cancel, "cancelled",
                               "cancelled", "before", false, false},
                    // A finished job never becomes active again.
                    Transition{"failed_set_running_phase", "failed", false, Event::PhasePreparing, "failed",
                               "failed", "before", false, false},
                    // The worker's own final word after a cancel that raced with its start.
                    Transition{"cancelled_worker_detail", "cancelled", false, Event::PhaseCancelledByWorker,
                               "cancelled", "cancelled", CD, false, false}),
    [](const auto& info) { return info.param.name; });

TEST(Job, CheckpointPassesWhenRunningAndRaisesOnceCancelled) {
    Job job("k", "t", [](Job&) {});
    job.set_phase("downloading");
    EXPECT_NO_THROW(job.checkpoint());
    job.cancel();
    // Caught by hand because the message is checked as well as the type.
    try {
        job.checkpoint();
        FAIL() << "checkpoint passed after cancel";
    } catch (const Cancelled& error) {
        EXPECT_STREQ(error.what(), "Cancelled by you.");
    }
    // Cancellation wins over pause.
    job.toggle_pause();
    // No other thread could resume the job here, so a checkpoint that honoured a pause first would
    // block the test.
    EXPECT_THROW(job.checkpoint(), Cancelled);
}

struct Wake {
    std::string name;
    // Read only when resume is false.
    bool by_cancel_method;  // cancel(), or the bare flag as the Part allows
    bool resume;            // resume instead of cancel
};

class PausedCheckpoint : public testing::TestWithParam<Wake> {};

TEST_P(PausedCheckpoint, HoldsUntilResumeOrCancel) {
    Job job("k", "t", [](Job&) {});
    job.set_phase("downloading");
    job.toggle_pause();
    test::Log log;
    std::thread operation([&] {
        // Logged before the checkpoint is entered, so the main thread may act before or after the
        // operation really blocks. Both orders must give the same result.
        log.add("waiting");
        try {
            job.checkpoint();
            log.add("passed");
        } catch (const Cancelled&) {
            log.add("cancelled");
        }
    });
    ASSERT_TRUE(log.wait_for("waiting"));
    if (GetParam().resume) {
        job.toggle_pause();
    } else if (GetParam().by_cancel_method) {
        job.cancel();
    } else {
        // Sets the flag without going through cancel(), so the checkpoint has to notice the flag
        // by itself.
        job.cancel_event.store(true);
    }
    std::string expected = GetParam().resume ? "passed" : "cancelled";
    EXPECT_TRUE(log.wait_for(expected));
    // Joined before the entries are read, so nothing can be added while they are compared.
    operation.join();
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"waiting", expected}));
}

INSTANTIATE_TEST_SUITE_P(Wakes, PausedCheckpoint,
                         testing::Values(Wake{"resume", false, true}, Wake{"cancel", true, false},
                                         Wake{"bare_flag", false, false}),
                         [](const auto& info) { return info.param.name; });

TEST(Job, WaitCancelledEndsEarlyOnCancelAndOtherwiseAtItsTimeout) {
    Job job("k", "t", [](Job&) {});
    EXPECT_FALSE(job.wait_cancelled(std::chrono::milliseconds(1)));
    std::thread canceller([&] { job.cancel(); });
    // The cancel may land before or during this wait, and both must return true.
    EXPECT_TRUE(job.wait_cancelled(test::HANG));
    canceller.join();
}

TEST(Job, SnapshotHasTheKeysInOrder) {
    Job job("upload:covers/a.png", "Upload · a.png", [](Job&) {});
    job.set_phase("uploading", "covers/a.png");
    job.progress(512, 2048, 1024.5);
    Json snap = job.snapshot().to_json();
    std::vector<std::string> keys;
    for (auto it = snap.begin(); it != snap.end(); ++it) {
        keys.push_back(it.key());
    }
    // The order is not alphabetical, so the JSON type has to keep keys as they were inserted.
    EXPECT_EQ(keys, (std::vector<std::string>{"key", "title", "state", "detail", "downloaded", "total",
                                              "speed", "paused"}));
    EXPECT_EQ(
        snap.dump(),
        R"({"key":"upload:covers/a.png","title":"Upload · a.png","state":"uploading","detail":"covers/a.png",)"
        R"("downloaded":512,"total":2048,"speed":1024.5,"paused":false})");
}

TEST(Job, TerminalIsTheThreeFinalPhases) {
    for (const char* phase : {"failed", "complete", "cancelled"}) {
        EXPECT_TRUE(is_terminal(phase)) << phase;
    }
    // "paused" is a state rather than a phase, but is_terminal is also given snapshot states, so
    // it must answer for it.
    for (const char* phase : {"queued", "paused", "preparing", "downloading", "verifying", "extracting",
                              "running installer", "uploading", "committing"}) {
        EXPECT_FALSE(is_terminal(phase)) << phase;
    }
}

}  // namespace
}  // namespace oxle
