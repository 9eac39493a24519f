/* Runs a fuzz target over its committed corpus once, in the ordinary builds (and so under the
 * sanitizer builds too): every input that once found a fault, or that the fuzzer kept for its
 * coverage, stays a test. The fuzzing itself is run.sh's, with clang and libFuzzer.
 */
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<std::string> corpusFiles()
{
    std::vector<std::string> files;
    if (DIR *d = opendir(GEMLO_FUZZ_CORPUS)) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                files.push_back(std::string(GEMLO_FUZZ_CORPUS) + "/" + e->d_name);
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(FuzzCorpus, EveryInputRunsCleanly)
{
    const std::vector<std::string> files = corpusFiles();
    ASSERT_FALSE(files.empty()) << "no corpus in " << GEMLO_FUZZ_CORPUS;
    int argc = 0;
    char **argv = nullptr;
    LLVMFuzzerInitialize(&argc, &argv);
    for (const std::string &f : files) {
        SCOPED_TRACE(f);
        std::ifstream in(f, std::ios::binary);
        ASSERT_TRUE(in.good());
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), 0);
    }
    RecordProperty("inputs", static_cast<int>(files.size()));
}

}  // namespace
