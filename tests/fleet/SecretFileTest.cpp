// Secret files and passwords on the command line.
#include "fleet/core/SecretFile.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>

using namespace fleet;

namespace {

TEST(SecretFile, isRefusedWhenOthersCanChangeItAndTakenWithAWarningWhenTheyCanReadIt)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("secret"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("s3cret\r\nsecond line\n");
    f.close();
    const struct
    {
        mode_t mode;
        bool taken;
        bool warned;
    } cases[] = {
        {0600, true, false}, {0400, true, false}, {0640, true, true},
        {0644, true, true},  {0660, false, false}, {0606, false, false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), c.mode), 0);
        QString warning;
        const Result<QByteArray> read = readSecretFile(path, QStringLiteral("token file"), &warning);
        EXPECT_EQ(read.ok(), c.taken) << std::oct << c.mode;
        if (read) {
            EXPECT_EQ(read.value(), QByteArray("s3cret"));
        } else {
            EXPECT_TRUE(read.failure().description.contains(QStringLiteral("chmod 600")));
        }
        EXPECT_EQ(!warning.isEmpty(), c.warned) << std::oct << c.mode;
        if (c.warned) {
            EXPECT_TRUE(warning.contains(QStringLiteral("mode 0%1").arg(c.mode, 0, 8)))
                << warning.toStdString();
        }
    }
    QString warning;
    EXPECT_FALSE(readSecretFile(dir.filePath(QStringLiteral("none")), QStringLiteral("token file"),
                                &warning));
    EXPECT_FALSE(readSecretFile(dir.path(), QStringLiteral("token file"), &warning));
}

TEST(SecretFile, passwordsInDatabaseArgumentsAreOverwrittenInPlace)
{
    const struct
    {
        std::vector<const char*> in;
        std::vector<const char*> out;
        bool hid;
    } cases[] = {
        {{"ombrel-fleet", "--db", "postgresql://fleet:hunter2@db/fleet"},
         {"ombrel-fleet", "--db", "postgresql://fleet:*******@db/fleet"}, true},
        {{"ombrel-fleet", "--db=postgresql:///fleet?host=/run&password=pw&user=u"},
         {"ombrel-fleet", "--db=postgresql:///fleet?host=/run&password=**&user=u"}, true},
        {{"ombrel-fleet", "--db", "postgresql://fleet@db/fleet?password=x"},
         {"ombrel-fleet", "--db", "postgresql://fleet@db/fleet?password=*"}, true},
        {{"ombrel-fleet", "--db", "postgresql://fleet@db:5432/fleet"},
         {"ombrel-fleet", "--db", "postgresql://fleet@db:5432/fleet"}, false},
        {{"ombrel-fleet", "--follow", "postgresql://a:b@c/d"},
         {"ombrel-fleet", "--follow", "postgresql://a:b@c/d"}, false},
        {{"ombrel-fleet", "--db", "/home/x/my:pw@file.sqlite"},
         {"ombrel-fleet", "--db", "/home/x/my:pw@file.sqlite"}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> storage(c.in.begin(), c.in.end());
        std::vector<char*> argv;
        for (std::string& s : storage)
            argv.push_back(s.data());
        EXPECT_EQ(hidePasswordsInArguments(int(argv.size()), argv.data()), c.hid) << c.in.back();
        for (size_t i = 0; i < argv.size(); ++i)
            EXPECT_STREQ(argv[i], c.out[i]);
    }
}

} // namespace
