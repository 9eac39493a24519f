// File templates, full names, paths and directory creation of the file writers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "NDFileName.h"
#include "fileTestSupport.h"

namespace {

struct TemplateCase {
    const char *fileTemplate;
    bool accepted;
    const char *result; // for path "/data/", name "img", number 7 (accepted ones)
};

class FileTemplate : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(FileTemplate, CheckedBeforeFormatting)
{
    const TemplateCase &c = GetParam();
    std::string why, name;
    EXPECT_EQ(NDFileTemplateCheck(c.fileTemplate, &why), c.accepted) << why;
    EXPECT_EQ(NDFileBuildName(c.fileTemplate, "/data/", "img", 7, name, &why), c.accepted) << why;
    if (c.accepted) {
        EXPECT_EQ(name, c.result);
    } else {
        EXPECT_FALSE(why.empty());
        EXPECT_NE(why.find("file template"), std::string::npos) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Templates, FileTemplate,
    ::testing::Values(
        TemplateCase{"%s%s_%3.3d.tif", true, "/data/img_007.tif"},
        TemplateCase{"%s%s_%d.h5", true, "/data/img_7.h5"},
        TemplateCase{"%s%s.h5", true, "/data/img.h5"},
        TemplateCase{"%s", true, "/data/"},
        TemplateCase{"", true, ""},
        TemplateCase{"fixed.tif", true, "fixed.tif"},
        TemplateCase{"%s%s_%%_%05u.tif", true, "/data/img_%_00007.tif"},
        TemplateCase{"%s%-5s|%#x", true, "/data/img  |0x7"},
        TemplateCase{"%.3s%.1s%+i", true, "/dai+7"},
        TemplateCase{"%s%s_%3.3ld.tif", false, nullptr},  // long read from an int
        TemplateCase{"%s%s_%hhd.tif", false, nullptr},
        TemplateCase{"%s%d.tif", false, nullptr},         // the name read as an integer
        TemplateCase{"%d%s%s", false, nullptr},
        TemplateCase{"%s%s%d%s", false, nullptr},         // a fourth argument
        TemplateCase{"%s%s%d%d", false, nullptr},
        TemplateCase{"%s%s%n", false, nullptr},
        TemplateCase{"%*s%s%d", false, nullptr},          // width from an argument
        TemplateCase{"%s%s%.*d", false, nullptr},
        TemplateCase{"%2$s%1$s", false, nullptr},
        TemplateCase{"%s%s_%1000d", false, nullptr},      // absurd width
        TemplateCase{"%s%s_%f", false, nullptr},
        TemplateCase{"%s%s_%c", false, nullptr},
        TemplateCase{"%s%s_%p", false, nullptr},
        TemplateCase{"%s%s_%s", false, nullptr},
        TemplateCase{"%0s%s%d", false, nullptr},          // a flag a string does not take
        TemplateCase{"%s%s_%", false, nullptr},           // ends inside a conversion
        TemplateCase{"%s%s_%3.", false, nullptr}));

TEST(FileName, TooLongAndMissingTemplate)
{
    std::string name, why;
    std::string longName(ND_FILE_NAME_MAX, 'x');
    EXPECT_FALSE(NDFileBuildName("%s%s_%d", "/data/", longName.c_str(), 1, name, &why));
    EXPECT_NE(why.find("more than 511"), std::string::npos) << why;
    EXPECT_FALSE(NDFileTemplateCheck(nullptr, &why));
}

TEST(FilePath, Normalized)
{
    EXPECT_EQ(NDFilePathNormalize(""), "");
    EXPECT_EQ(NDFilePathNormalize("/a"), "/a/");
    EXPECT_EQ(NDFilePathNormalize("/a/b///"), "/a/b/");
    EXPECT_EQ(NDFilePathNormalize("///"), "/");
    EXPECT_EQ(NDFilePathNormalize("rel/dir"), "rel/dir/");
}

TEST(FilePath, CreateDirectoryDepths)
{
    filetest::TempDir tmp;
    // The temporary directory's own components count as existing ones.
    int existing = 0;
    for (char c : tmp.path()) existing += c == '/';
    existing -= 1; // the root's slash starts no component
    std::string why;

    const std::string missing = tmp.path() + "a/b/c/";
    EXPECT_FALSE(NDFileDirectoryExists(missing));
    EXPECT_FALSE(NDFileMakeDirectories(missing, 0, &why));
    EXPECT_NE(why.find("does not exist"), std::string::npos) << why;
    EXPECT_FALSE(NDFileDirectoryExists(tmp.path() + "a"));

    // At most the last two of three missing: the first one cannot be made.
    EXPECT_FALSE(NDFileMakeDirectories(missing, -2, &why));
    EXPECT_NE(why.find(tmp.path() + "a/b"), std::string::npos) << why;
    EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
    EXPECT_TRUE(NDFileMakeDirectories(missing, -3, &why)) << why;
    EXPECT_TRUE(NDFileDirectoryExists(missing));

    // N > 0: the first N components exist, the rest are made.
    const std::string deeper = tmp.path() + "x/y/";
    EXPECT_TRUE(NDFileMakeDirectories(deeper, existing, &why)) << why;
    EXPECT_TRUE(NDFileDirectoryExists(deeper));
    // A depth that leaves nothing to create while the directory is missing.
    EXPECT_FALSE(NDFileMakeDirectories(tmp.path() + "p/q/", existing + 5, &why));
    EXPECT_NE(why.find("creates none"), std::string::npos) << why;

    // A file where a directory should be.
    filetest::writeText(tmp.file("plain"), "x");
    EXPECT_FALSE(NDFileMakeDirectories(tmp.path() + "plain/sub/", -2, &why));
    EXPECT_NE(why.find("plain"), std::string::npos) << why;
}

TEST(FilePath, CreateDirectoryWithoutPermission)
{
    filetest::TempDir tmp;
    chmod(tmp.path().c_str(), 0755);
    // Root passes every permission check, so the attempt runs as an unprivileged user.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        std::string why;
        bool made = NDFileMakeDirectories(tmp.path() + "denied/", -1, &why);
        _exit(!made && why.find("Permission denied") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
