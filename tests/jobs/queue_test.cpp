/*
 * Drives the single-worker job queue with real threads and checks what callers observe: run order,
 * final states, pausing, cancelling, stopping and locking. Operations and the queue's callback
 * write to one shared log. The test thread waits on entries in that log, while gates hold an
 * operation at a chosen point so that a pause or cancel lands in a known phase. A log entry made
 * inside an operation proves only that it got that far; final states are read after a "changed"
 * entry, after the queue goes idle, or after the worker has ended.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include "jobs/jobs.hpp"
#include "support.hpp"

namespace oxle {
namespace {

using test::Gate;
using test::Log;

// A queue whose `changed` callback logs "changed".
struct Fixture {
    // Declared before the queue so that it is destroyed after it: the callback and the operations
    // write to this log from the worker thread until the queue's destructor has ended that thread.
    Log log;
    std::unique_ptr<JobQueue> queue = std::make_unique<JobQueue>([this] { log.add("changed"); });

    // An operation that logs its start, waits for `gate`, then logs its end.
    Job::Action blocking(const std::string& name, Gate& gate) {
        // The name is copied because the operation outlives this call, but the gate is held by
        // reference and must stay alive until the operation has passed it.
        return [this, name, &gate](Job& job) {
            log.add(name + " start");
            job.checkpoint();
            EXPECT_TRUE(gate.wait());
            // A cancel that arrives while the gate is closed takes effect here, so a missing "end"
            // entry shows that the operation was cut short.
            job.checkpoint();
            log.add(name + " end");
        };
    }
    Job::Action quick(const std::string& name) {
        return [this, name](Job& job) {
            job.checkpoint();
            log.add(name + " ran");
        };
    }
    // True once nothing is running or waiting to run. The last job's "changed" entry may still be
    // on its way at that moment, so tests that count announcements wait for the entry itself.
    bool idle() {
        return log.until([&] { return !queue->busy(); });
    }
};

TEST(JobQueue, RunsJobsOneAfterAnotherInQueueOrder) {
    Fixture f;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    for (int i = 0; i < 4; ++i) {
        f.queue->add("g" + std::to_string(i), "Install · " + std::to_string(i), [&, i](Job& job) {
            // The counter goes up on entry and down on exit, so two overlapping operations would
            // raise the maximum to 2. Strictly serial runs leave it at 1.
            most = std::max(most.load(), ++inside);
            f.log.add("run " + std::to_string(i));
            job.checkpoint();
            --inside;
        });
    }
    // One announcement arrives per finished job, so the fourth means that all four have ended and
    // their states are final.
    ASSERT_TRUE(f.log.wait_for("changed", 4));
    EXPECT_EQ(most.load(), 1);
    std::vector<std::string> runs;
    for (const auto& e : f.log.entries()) {
        // The worker's "changed" entries sit between the runs, so the order is judged on entries
        // starting with "run " alone.
        if (e.rfind("run ", 0) == 0) {
            runs.push_back(e);
        }
    }
    EXPECT_EQ(runs, (std::vector<std::string>{"run 0", "run 1", "run 2", "run 3"}));
    for (const auto& snap : f.queue->snapshots()) {
        EXPECT_EQ(snap.state, "complete");
    }
    EXPECT_FALSE(f.queue->busy());
}

TEST(JobQueue, IsNotBusyWhenEmpty) {
    JobQueue queue;
    EXPECT_FALSE(queue.busy());
    EXPECT_TRUE(queue.snapshots().empty());
    // A position past the end gives null instead of throwing.
    EXPECT_EQ(queue.at(0), nullptr);
}

TEST(JobQueue, WorkerRunsUnderItsName) {
    Fixture f;
    std::string name;
    f.queue->add("k", "t", [&](Job&) {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
    });
    // Waiting for the announcement also orders the threads: the worker has written the name before
    // it is read here.
    ASSERT_TRUE(f.log.wait_for("changed"));
    EXPECT_EQ(name, "oxle-install-qu");  // "oxle-install-queue" cut to Linux's 15 characters
}

// One row of the table below: an operation, and the state and detail its job must end with.
struct Outcome {
    std::string name;
    std::function<void(Job&)> run;
    std::string state;
    std::string detail;
};

class JobOutcome : public testing::TestWithParam<Outcome> {};

TEST_P(JobOutcome, IsRecordedAndAnnounced) {
    Fixture f;
    auto job = f.queue->add("k", "t", GetParam().run);
    ASSERT_TRUE(f.log.wait_for("changed"));
    EXPECT_EQ(job->current_state(), GetParam().state);
    // Ending a job overwrites its last phase as well, so a job that stopped in "downloading"
    // reports "cancelled" for both phase and state.
    EXPECT_EQ(job->current_phase(), GetParam().state);
    EXPECT_EQ(job->current_detail(), GetParam().detail);
}

// Longer than the 1000 characters a failure message may keep, so the row using it must come out
// shortened.
const std::string LONG_ASCII(1500, 'x');
// Repeats a whole string, which the std::string fill constructor can't do for a character of
// several bytes. The UTF-8 "é" takes two: 1200 of them are 2400 bytes, and the expected 1000 are
// 2000 bytes. A limit counted in bytes would keep just 500 characters.
std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += unit;
    }
    return out;
}

// Covers the ways an operation can end. A normal return keeps the last detail, an exception's
// message becomes the failure detail, a thrown value that is no exception class gets a fixed text,
// and Cancelled counts as a cancel, not a failure. The row names become part of the test names, so
// they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, JobOutcome,
    testing::Values(
        Outcome{"complete_keeps_last_detail",
                [](Job& job) {
                    job.set_phase("uploading", "covers/a.png");
                    // Replaces the detail given with the phase; the later text is the one that
                    // must survive completion.
                    job.set_detail("Uploaded covers/a.png (12 bytes).");
                },
                "complete", "Uploaded covers/a.png (12 bytes)."},
        Outcome{
            "complete_keeps_phase_detail",
            [](Job& job) { job.set_phase("committing", "Keeping the previous installation as a backup."); },
            "complete", "Keeping the previous installation as a backup."},
        Outcome{"complete_without_detail", [](Job&) {}, "complete", ""},
        Outcome{"failure_message", [](Job&) { throw ApiError(404, "The requested item was not found."); },
                "failed", "The requested item was not found."},
        Outcome{"failure_cut_to_1000", [](Job&) { throw std::runtime_error(LONG_ASCII); }, "failed",
                std::string(1000, 'x')},
        Outcome{"failure_cut_by_character", [](Job&) { throw std::runtime_error(repeat("\xC3\xA9", 1200)); },
                "failed", repeat("\xC3\xA9", 1000)},
        Outcome{"failure_exactly_1000", [](Job&) { throw std::runtime_error(std::string(1000, 'y')); },
                "failed", std::string(1000, 'y')},
        Outcome{"failure_not_an_exception_class", [](Job&) { throw 42; }, "failed", "The operation failed."},
        Outcome{"cancelled_by_operation", [](Job&) { throw Cancelled(); }, "cancelled", CANCELLED_DETAIL},
        Outcome{"cancelled_at_checkpoint",
                [](Job& job) {
                    job.set_phase("downloading");
                    // Cancelling a running job merely records the request. The checkpoint on the
                    // next line is what throws and ends the operation.
                    job.cancel();
                    job.checkpoint();
                },
                "cancelled", CANCELLED_DETAIL}),
    [](const auto& info) { return info.param.name; });

TEST(JobQueue, DuplicateKeyOfAnActiveJobReturnsThatJob) {
    Fixture f;
    Gate gate;
    // The closed gate keeps this job active during the next add, which must therefore return the
    // same job and drop the new title and operation.
    auto first = f.queue->add("g", "Install · G", f.blocking("first", gate));
    auto again = f.queue->add("g", "Install · G again", f.quick("again"));
    EXPECT_EQ(first, again);
    EXPECT_EQ(f.queue->snapshots().size(), 1u);
    auto other = f.queue->add("launch:g", "Launch · G", f.quick("launch"));
    EXPECT_NE(other, first);

    gate.open();
    // Two announcements, for "first" and "launch", show that the first job has finished. Its key
    // is then free, and the same add creates a new job.
    ASSERT_TRUE(f.log.wait_for("changed", 2));
    auto fresh = f.queue->add("g", "Install · G", f.quick("fresh"));
    EXPECT_NE(fresh, first);
    ASSERT_TRUE(f.log.wait_for("changed", 3));
    // The three are "first", "launch" and "fresh"; the refused duplicate never took a position.
    EXPECT_EQ(f.queue->snapshots().size(), 3u);
    EXPECT_EQ(f.queue->at(0), first) << "finished jobs keep their positions";
    EXPECT_EQ(f.log.count("again ran"), 0u);
    EXPECT_EQ(f.log.count("fresh ran"), 1u);
}

TEST(JobQueue, PausedQueuedJobIsSkippedAndRunsAfterResume) {
    Fixture f;
    Gate blocker;
    f.queue->add("b", "blocker", f.blocking("blocker", blocker));
    // With the worker held in the blocker, the next two jobs are certain to be still queued when
    // one of them is paused.
    ASSERT_TRUE(f.log.wait_for("blocker start"));
    auto first = f.queue->add("1", "first", f.quick("first"));
    f.queue->add("2", "second", f.quick("second"));
    first->toggle_pause();
    EXPECT_EQ(first->snapshot().state, "paused");

    blocker.open();
    // "first" stands ahead of "second", so seeing "second" run while "first" has not proves that
    // the worker passed over the paused job.
    ASSERT_TRUE(f.log.wait_for("second ran"));
    EXPECT_EQ(f.log.count("first ran"), 0u);
    // "paused" is what the snapshot shows; the phase underneath stays "queued", which is how a
    // resumed job knows where it was. A paused queued job still keeps the queue busy.
    EXPECT_EQ(first->current_phase(), "queued");
    EXPECT_TRUE(f.queue->busy());

    first->toggle_pause();
    EXPECT_EQ(first->snapshot().state, "queued");
    ASSERT_TRUE(f.log.wait_for("first ran"));
    // "first ran" is logged inside the operation, before the job is marked complete, so the state
    // is read only after the queue is idle.
    ASSERT_TRUE(f.idle());
    EXPECT_EQ(first->current_state(), "complete");
}

TEST(JobQueue, PausedRunningJobHoldsTheWorkerUntilCancelled) {
    Fixture f;
    auto running = f.queue->add("a", "A", [&](Job& job) {
        job.set_phase("downloading");
        f.log.add("a start");
        for (std::uint64_t chunk = 0;; ++chunk) {
            job.checkpoint();  // one chunk of work per pass, until cancelled
            job.progress(chunk, 0, 1.0);
        }
    });
    ASSERT_TRUE(f.log.wait_for("a start"));
    running->toggle_pause();
    EXPECT_EQ(running->snapshot().state, "paused");
    EXPECT_EQ(running->current_phase(), "downloading");
    auto behind = f.queue->add("b", "B", f.quick("b"));

    // The cancel must also release a worker held in a paused checkpoint. Otherwise neither this
    // job nor "b" would ever end.
    running->cancel();
    ASSERT_TRUE(f.log.wait_for("changed", 2));
    EXPECT_EQ(running->current_state(), "cancelled");
    EXPECT_EQ(running->current_detail(), CANCELLED_DETAIL);
    auto entries = f.log.entries();
    // The first "changed" belongs to "A". It must come before "b ran", since "b" may start only
    // once the worker is free.
    auto first_changed = std::find(entries.begin(), entries.end(), "changed");
    auto b_ran = std::find(entries.begin(), entries.end(), "b ran");
    EXPECT_LT(first_changed, b_ran) << "the job behind ran while the paused job held the worker";
    EXPECT_FALSE(f.queue->busy());
    EXPECT_EQ(behind->current_state(), "complete");
}

TEST(JobQueue, PausedRunningJobResumesWhereItStopped) {
    Fixture f;
    Gate paused_seen;
    Gate finish;
    auto job = f.queue->add("a", "A", [&](Job& j) {
        j.set_phase("extracting");
        f.log.add("started");
        EXPECT_TRUE(paused_seen.wait());
        j.checkpoint();  // holds here until resumed
        f.log.add("resumed");
        EXPECT_TRUE(finish.wait());
    });
    ASSERT_TRUE(f.log.wait_for("started"));
    // Pausing before the gate opens ensures that the operation can't pass its checkpoint ahead of
    // the pause.
    job->toggle_pause();
    paused_seen.open();
    job->toggle_pause();
    // The finish gate is still closed, so the job can't have completed and the snapshot must show
    // its phase again.
    EXPECT_EQ(job->snapshot().state, "extracting");
    ASSERT_TRUE(f.log.wait_for("resumed"));
    finish.open();
    ASSERT_TRUE(f.log.wait_for("changed"));
    EXPECT_EQ(job->current_state(), "complete");
}

// Each gate holds the operation inside one protected phase while the test thread toggles the
// pause. A toggle that took effect would turn the snapshot's state into "paused".
TEST(JobQueue, PauseDuringCommittingOrInstallerChangesNothing) {
    Fixture f;
    Gate committing_checked;
    Gate installer_checked;
    auto job = f.queue->add("a", "A", [&](Job& j) {
        j.set_phase("committing", "Keeping the previous installation as a backup.");
        f.log.add("committing");
        EXPECT_TRUE(committing_checked.wait());
        j.set_phase("running installer", "step");
        f.log.add("running installer");
        EXPECT_TRUE(installer_checked.wait());
    });
    ASSERT_TRUE(f.log.wait_for("committing"));
    job->toggle_pause();
    EXPECT_EQ(job->snapshot().state, "committing");
    EXPECT_FALSE(job->snapshot().paused);
    committing_checked.open();
    ASSERT_TRUE(f.log.wait_for("running installer"));
    job->toggle_pause();
    EXPECT_EQ(job->snapshot().state, "running installer");
    EXPECT_FALSE(job->snapshot().paused);
    installer_checked.open();
    ASSERT_TRUE(f.log.wait_for("changed"));
    EXPECT_EQ(job->current_state(), "complete");
}

TEST(JobQueue, CancelledQueuedJobsEndAtOnceAndNeverRun) {
    Fixture f;
    Gate blocker;
    f.queue->add("b", "blocker", f.blocking("blocker", blocker));
    ASSERT_TRUE(f.log.wait_for("blocker start"));
    auto plain = f.queue->add("1", "plain", f.quick("plain"));
    auto paused = f.queue->add("2", "paused", f.quick("paused"));
    paused->toggle_pause();

    plain->cancel();
    paused->cancel();
    for (const auto& job : {plain, paused}) {
        EXPECT_EQ(job->current_state(), "cancelled");
        EXPECT_EQ(job->current_phase(), "cancelled");
        // An empty detail marks a job that ended before it started; one cancelled while running
        // carries CANCELLED_DETAIL instead.
        EXPECT_EQ(job->current_detail(), "");
    }
    // Queued behind the cancelled jobs, so once it runs the worker has already gone past both of
    // them.
    f.queue->add("3", "sentinel", f.quick("sentinel"));
    blocker.open();
    ASSERT_TRUE(f.log.wait_for("sentinel ran"));
    ASSERT_TRUE(f.idle());
    // The worker announces a job after it stops counting as busy: wait for
    // the sentinel's announcement before counting them.
    ASSERT_TRUE(f.log.wait_for("changed", 2));
    EXPECT_EQ(f.log.count("plain ran"), 0u);
    EXPECT_EQ(f.log.count("paused ran"), 0u);
    EXPECT_EQ(f.log.count("changed"), 2u) << "jobs cancelled before starting are not announced by the worker";
}

TEST(JobQueue, CancelAllEndsQueuedJobsAtOnceAndRunningOnesAtTheirCheckpoint) {
    Fixture f;
    Gate blocker;
    auto running = f.queue->add("r", "running", f.blocking("running", blocker));
    ASSERT_TRUE(f.log.wait_for("running start"));
    // Paused and then cancelled: at its next checkpoint the job must end, not wait for a resume.
    running->toggle_pause();
    auto queued = f.queue->add("q", "queued", f.quick("queued"));
    f.queue->cancel_all();
    EXPECT_EQ(queued->current_state(), "cancelled");
    EXPECT_TRUE(running->cancel_requested());
    EXPECT_FALSE(running->finished()) << "a running job ends at its next checkpoint, not before";
    blocker.open();
    ASSERT_TRUE(f.idle());
    EXPECT_EQ(running->current_state(), "cancelled");
    EXPECT_EQ(running->current_detail(), CANCELLED_DETAIL);
    EXPECT_EQ(f.log.count("running end"), 0u);
    EXPECT_EQ(f.log.count("queued ran"), 0u);
    // Finished jobs ignore later cancels and pauses.
    f.queue->cancel_all();
    running->toggle_pause();
    EXPECT_EQ(running->current_detail(), CANCELLED_DETAIL);
}

// Cancels racing with the worker's start of each job: whatever wins, a job
// that ended as never started never ran, and no finished job comes back.
TEST(JobQueue, CancelRacingWithTheStartNeverRevivesAJob) {
    Fixture f;
    for (int round = 0; round < 100; ++round) {
        std::vector<std::shared_ptr<Job>> jobs;
        // Shared with the operations, so the flags stay alive however late an operation runs. Each
        // round gets its own three, all starting as false.
        auto ran = std::make_shared<std::vector<std::atomic<bool>>>(3);
        for (int i = 0; i < 3; ++i) {
            // The round is part of the key, such as "17/2", so no add is taken for a duplicate of
            // an earlier job.
            jobs.push_back(
                f.queue->add(std::to_string(round) + "/" + std::to_string(i), "t", [ran, i](Job& job) {
                    (*ran)[i] = true;
                    job.checkpoint();
                }));
        }
        f.queue->cancel_all();
        // Once idle, each job of this round has reached its final state, and the checks below no
        // longer race with the worker.
        ASSERT_TRUE(f.idle());
        for (int i = 0; i < 3; ++i) {
            auto snap = jobs[i]->snapshot();
            if (snap.state == "complete") {
                // It finished before cancel_all reached it.
                EXPECT_TRUE((*ran)[i]);
                // A cancel that comes after completion must leave no trace, not even a recorded
                // request.
                EXPECT_FALSE(jobs[i]->cancel_requested());
            } else if (snap.detail.empty()) {
                EXPECT_EQ(snap.state, "cancelled");
                EXPECT_FALSE((*ran)[i]) << "a job reported as never started did run";
            } else {
                // The cancel reached this job after its start, as the detail tells. The flag is
                // not checked here.
                EXPECT_EQ(snap.state, "cancelled");
                EXPECT_EQ(snap.detail, CANCELLED_DETAIL);
            }
        }
    }
}

TEST(JobQueue, StopLetsTheRunningJobFinishAndStartsNoOther) {
    Fixture f;
    Gate gate;
    auto running = f.queue->add("a", "A", f.blocking("a", gate));
    ASSERT_TRUE(f.log.wait_for("a start"));
    // Unlike a cancel, a stop leaves the running operation alone: it passes its second checkpoint
    // and completes.
    f.queue->stop();
    EXPECT_TRUE(f.queue->stop_requested());
    // Adding after a stop still returns a job, but it stays "queued" because the worker takes no
    // more.
    auto later = f.queue->add("b", "B", f.quick("b"));
    gate.open();
    // The worker has ended after this, so the counts below can't change any more.
    f.queue->join();
    EXPECT_EQ(running->current_state(), "complete");
    EXPECT_EQ(f.log.count("changed"), 1u);
    EXPECT_EQ(later->current_state(), "queued");
    EXPECT_EQ(f.log.count("b ran"), 0u);
}

TEST(JobQueue, StopOfAnIdleQueueEndsTheWorker) {
    JobQueue queue;
    queue.stop();
    // Returns only if the stop woke a worker that was waiting with nothing to do.
    queue.join();
    EXPECT_TRUE(queue.stop_requested());
}

TEST(JobQueue, DestroyingTheQueueEndsAPausedRunningJob) {
    Log log;
    std::shared_ptr<Job> job;
    {
        // The inner scope destroys the queue while the job and the log live on. The operation
        // loops forever and is paused, so the destructor has to cancel it and wait for the worker;
        // stopping alone would hang.
        JobQueue queue;
        job = queue.add("a", "A", [&](Job& j) {
            log.add("start");
            for (;;) {
                j.checkpoint();
            }
        });
        ASSERT_TRUE(log.wait_for("start"));
        job->toggle_pause();
    }
    EXPECT_EQ(job->current_state(), "cancelled");
}

TEST(JobQueue, ThrowingListenerDoesNotStopTheWorker) {
    Log log;
    JobQueue queue([&] {
        log.add("changed");
        // An exception leaving a thread's function would end the whole process, so the worker must
        // catch it. The second "changed" entry proves that it went on to the next job.
        throw std::runtime_error("listener failed");
    });
    queue.add("1", "one", [](Job&) {});
    queue.add("2", "two", [](Job&) {});
    ASSERT_TRUE(log.wait_for("changed", 2));
    for (const auto& snap : queue.snapshots()) {
        EXPECT_EQ(snap.state, "complete");
    }
}

// Snapshots, pauses and progress from other threads while jobs run: a lock
// taken in the wrong order would hang here.
TEST(JobQueue, InterfaceAndTrayCallsWhileJobsRunNeverDeadlock) {
    Fixture f;
    for (int i = 0; i < 20; ++i) {
        f.queue->add(std::to_string(i), "t", [](Job& job) {
            for (int chunk = 0; chunk < 200; ++chunk) {
                job.checkpoint();
                job.progress(static_cast<std::uint64_t>(chunk), 200, 1.0);
            }
        });
    }
    std::atomic<bool> done{false};
    std::thread interface([&] {
        while (!done) {
            for (const auto& snap : f.queue->snapshots()) {
                EXPECT_LE(snap.downloaded, 200u);
            }
            // Called for its locking alone; the result doesn't matter.
            f.queue->busy();
        }
    });
    std::thread tray([&] {
        while (!done) {
            for (const auto& job : f.queue->list()) {
                // The first toggle may hold the worker at a checkpoint or make it skip a queued
                // job, and the second must set it going again. The stop flag is read between
                // passes, so no pair is left half done.
                job->toggle_pause();
                job->toggle_pause();
            }
        }
    });
    // Stored and asserted only after both joins: a failed assertion returns at once, and
    // destroying a thread that is still joinable terminates the program.
    bool finished = f.log.until([&] {
        // Keep every job unpaused at the end of each tray pass: a pair of toggles.
        return !f.queue->busy();
    });
    done = true;
    interface.join();
    tray.join();
    ASSERT_TRUE(finished);
}

}  // namespace
}  // namespace oxle
