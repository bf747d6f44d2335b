#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "state/files.hpp"
#include "support.hpp"

namespace oxle {
namespace {

namespace fs = std::filesystem;

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(FileDescriptor, ClosesOnceWhateverTheWayItEnds) {
    test::TempDir dir;
    const fs::path path = dir.path / "file";
    test::write_bytes(path, "x");
    int raw = -1;
    {
        FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file.valid());
        raw = file.get();
        FileDescriptor moved(std::move(file));
        EXPECT_FALSE(file.valid());
        EXPECT_EQ(moved.get(), raw);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw)) << "the scope's end closes it";

    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    raw = file.get();
    EXPECT_EQ(file.close(), 0);
    EXPECT_FALSE(file.valid());
    EXPECT_FALSE(is_open(raw));
    EXPECT_EQ(file.close(), 0) << "closing nothing is no failure";

    FileDescriptor kept(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    raw = kept.release();
    EXPECT_TRUE(is_open(raw)) << "release gives the descriptor away";
    ::close(raw);
}

TEST(ScopeGuard, RunsAtScopeEndUnlessDismissed) {
    int runs = 0;
    {
        ScopeGuard guard([&] { ++runs; });
    }
    EXPECT_EQ(runs, 1);
    try {
        ScopeGuard guard([&] { ++runs; });
        throw std::runtime_error("leaving early");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(runs, 2);
    {
        ScopeGuard guard([&] { ++runs; });
        guard.dismiss();
    }
    EXPECT_EQ(runs, 2);
}

TEST(SyncFolder, FlushesAFolderAndNamesOneItCannotOpen) {
    test::TempDir dir;
    EXPECT_NO_THROW(sync_folder(dir.path));
    test::write_bytes(dir.path / "file", "x");
    try {
        sync_folder(dir.path / "file" / "inner");
        FAIL() << "synced a folder below a file";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOTDIR);
        EXPECT_NE(std::string(error.what()).find("Could not sync inner"), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace oxle
