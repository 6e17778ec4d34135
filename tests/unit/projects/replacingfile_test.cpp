// Output files that appear only when complete: what a reader sees before and
// after commit, and what a failure leaves behind.
#include "replacingfile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_size_limit.h"
#include "project_test_files.h"

namespace {

using pendra_test::runWithFileSizeLimit;

// Runs ReplacingFile against real files in a scratch directory, checking the target before commit,
// after commit and after a failure. The usual path is to write an old file, open the same path,
// stream new text, commit, then read the target back. Listing the whole folder lets a leftover
// temporary file fail a test, and the names are sorted because directory iteration has no fixed
// order. Two tests use device nodes or a size limit to force write errors that a normal disk would
// not give.
std::vector<std::string> entries(const ScratchDirectory& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

unsigned modeOf(const std::string& path) {
    // Zeroed first, so a failed stat yields mode 0, which matches neither mode the tests expect.
    struct stat status {};
    stat(path.c_str(), &status);
    // Drops the file-type bits: a regular file's 0100640 becomes 0640.
    return status.st_mode & 07777;
}

TEST(ReplacingFile, TheOldContentStaysUntilCommitAndTheNewOneReplacesIt) {
    ScratchDirectory dir;
    writeFile(dir / "run.stc", "old");
    ReplacingFile file(dir / "run.stc");
    ASSERT_TRUE(file.isOpen());
    file.stream() << std::string(100000, 'n');
    EXPECT_EQ(readFile(dir / "run.stc"), "old");
    EXPECT_EQ(file.commit(), 0);
    EXPECT_EQ(readFile(dir / "run.stc"), std::string(100000, 'n'));
    EXPECT_EQ(entries(dir), std::vector<std::string>{"run.stc"});
}

TEST(ReplacingFile, AFileThatIsNeverCommittedLeavesNothing) {
    ScratchDirectory dir;
    writeFile(dir / "kept.fmr", "old");
    {
        ReplacingFile fresh(dir / "new.fmr");
        ReplacingFile replacing(dir / "kept.fmr");
        fresh.stream() << "content";
        replacing.stream() << "content";
    }
    // The inner scope has destroyed both objects without a commit, so neither the new name nor any
    // helper file may remain.
    EXPECT_EQ(entries(dir), std::vector<std::string>{"kept.fmr"});
    EXPECT_EQ(readFile(dir / "kept.fmr"), "old");
}

TEST(ReplacingFile, AFileThatOutgrowsTheSpaceLeftLeavesNothingAndTellsWhy) {
    ScratchDirectory dir;
    writeFile(dir / "a_undist.stc", "old");
    // 32768 bytes are written under a limit of 8192. The result comes back as one string, so the
    // error number and the stream state are compared together after the limited run.
    const std::string outcome = runWithFileSizeLimit(8192, [&] {
        ReplacingFile file(dir / "a_undist.stc");
        file.stream() << std::string(32768, 'x');
        const int error = file.commit();
        return std::to_string(error) + " " + (file.stream().bad() ? "bad" : "good");
    });
    EXPECT_EQ(outcome, std::to_string(EFBIG) + " bad");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"a_undist.stc"});
    EXPECT_EQ(readFile(dir / "a_undist.stc"), "old");
}

TEST(ReplacingFile, ADeviceIsWrittenDirectly) {
    ReplacingFile full("/dev/full");
    ASSERT_TRUE(full.isOpen());
    full.stream() << "x";
    // Opening /dev/full succeeds and writing to it fails with ENOSPC, so the error has to come out
    // of commit.
    EXPECT_EQ(full.commit(), ENOSPC);

    ReplacingFile null("/dev/null");
    null.stream() << "x";
    EXPECT_EQ(null.commit(), 0);
}

TEST(ReplacingFile, ALinkIsKeptAndTheFileItPointsToReplaced) {
    ScratchDirectory dir;
    std::filesystem::create_directory(dir / "data");
    writeFile(dir / "data/run.stc", "old");
    // The first argument is the target and the second the link.
    std::filesystem::create_symlink(dir / "data/run.stc", dir / "run.stc");
    ReplacingFile file(dir / "run.stc");
    file.stream() << "new";
    EXPECT_EQ(file.commit(), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "run.stc"));
    EXPECT_EQ(readFile(dir / "data/run.stc"), "new");
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"data", "run.stc"}));
}

TEST(ReplacingFile, AReplacedFileKeepsItsModeAndANewOneFollowsTheUmask) {
    ScratchDirectory dir;
    writeFile(dir / "kept.fmr", "old");
    std::filesystem::permissions(dir / "kept.fmr", std::filesystem::perms(0640));
    // The mask belongs to the whole process, so the old one is kept and put back once both files
    // are committed. With 022 a new file gets 0666 less 022, that is 0644, while the replaced one
    // stays at 0640.
    const mode_t mask = umask(022);
    ReplacingFile kept(dir / "kept.fmr");
    ReplacingFile fresh(dir / "new.fmr");
    EXPECT_EQ(kept.commit(), 0);
    EXPECT_EQ(fresh.commit(), 0);
    umask(mask);
    EXPECT_EQ(modeOf(dir / "kept.fmr"), 0640u);
    EXPECT_EQ(modeOf(dir / "new.fmr"), 0644u);
}

TEST(ReplacingFile, AMissingFolderOrADirectoryCannotBeOpened) {
    ScratchDirectory dir;
    ReplacingFile missing(dir / "no/run.fmr");
    EXPECT_FALSE(missing.isOpen());
    EXPECT_EQ(missing.error(), ENOENT);
    // Commit on a file that never opened returns the error from opening.
    EXPECT_EQ(missing.commit(), ENOENT);

    std::filesystem::create_directory(dir / "run.stc");
    ReplacingFile directory(dir / "run.stc");
    EXPECT_FALSE(directory.isOpen());
    EXPECT_EQ(directory.error(), EISDIR);
    // The failed attempt under "no" did not create that folder either.
    EXPECT_EQ(entries(dir), std::vector<std::string>{"run.stc"});
}

}  // namespace
