// The [Fleet] section: when there is a link, and why a link does not start.
#include "link/LinkSettings.h"

#include "config/SettingsStore.h"
#include "tests/support/TestDirs.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

class LinkSettingsTest : public ::testing::Test
{
protected:
    QString tokenFile(const QByteArray& content, mode_t mode = 0600,
                      const QString& name = QStringLiteral("harbour.token"))
    {
        const QString path = QDir(dirs.workDir()).filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
        return path;
    }

    std::optional<Result<FleetLinkSettings>> readWith(const QByteArray& settings)
    {
        EXPECT_TRUE(dirs.writeSettingsFile(settings));
        SettingsStore store;
        return ReadFleetLinkSettings(store);
    }

    TestDirs dirs;
};

} // namespace

TEST_F(LinkSettingsTest, withoutTheSectionThereIsNoLink)
{
    EXPECT_FALSE(readWith("[Ports]\nCom1=/dev/null\n[Properties]\nSettings=9600,n,8,1\n"));
    EXPECT_FALSE(readWith(""));
}

TEST_F(LinkSettingsTest, theSectionGivesUrlNameAndTheTokenWithoutItsLineEnd)
{
    // Typed as a person types it: no quotes around a path with a blank.
    const QString token = tokenFile("harbour-token-5f2a\n", 0600, QStringLiteral("harbour token"));
    ASSERT_TRUE(token.contains(QLatin1Char(' ')));
    const auto settings =
        readWith(QStringLiteral("[Fleet]\nUrl=ws://fleet.example:8080/api/station\n"
                                "TokenFile=%1\nName=Harbour\n")
                     .arg(token)
                     .toUtf8());
    ASSERT_TRUE(settings);
    ASSERT_TRUE(*settings) << qPrintable(settings->failure().description);
    EXPECT_EQ(settings->value().url, QUrl(QStringLiteral("ws://fleet.example:8080/api/station")));
    EXPECT_EQ(settings->value().name, QStringLiteral("Harbour"));
    EXPECT_EQ(settings->value().token, QByteArray("harbour-token-5f2a"));
}

TEST_F(LinkSettingsTest, aSectionWithAMissingKeyIsALinkThatCannotStart)
{
    const QString token = tokenFile("s3cret\n");
    struct Case
    {
        QString settings;
        const char* named;
    };
    for (const Case& c :
         {Case{QStringLiteral("[Fleet]\nName=Harbour\nTokenFile=%1\n").arg(token), "Url="},
          Case{QStringLiteral("[Fleet]\nUrl=ws://h:1/api/station\nTokenFile=%1\n").arg(token),
               "Name="},
          Case{QStringLiteral("[Fleet]\nUrl=ws://h:1/api/station\nName=Harbour\n"),
               "TokenFile="}}) {
        const auto settings = readWith(c.settings.toUtf8());
        ASSERT_TRUE(settings) << qPrintable(c.settings);
        ASSERT_FALSE(*settings) << qPrintable(c.settings);
        EXPECT_TRUE(settings->failure().description.contains(QLatin1String(c.named)))
            << qPrintable(settings->failure().description);
    }
}

namespace {
struct TokenCase
{
    const char* name;
    QByteArray content;
    mode_t mode;
    QByteArray token;  // expected, or empty for a refusal
    const char* words; // in the refusal
    friend void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }
};
class TokenFiles : public LinkSettingsTest, public ::testing::WithParamInterface<TokenCase>
{
};
} // namespace

TEST_P(TokenFiles, areTakenOnlyWhenPrivateAndOneLine)
{
    const TokenCase& c = GetParam();
    const QString path = tokenFile(c.content, c.mode);
    const Result<QByteArray> token = ReadTokenFile(path);
    if (c.token.isEmpty()) {
        ASSERT_FALSE(token);
        EXPECT_TRUE(token.failure().description.contains(QLatin1String(c.words)))
            << qPrintable(token.failure().description);
        EXPECT_TRUE(token.failure().description.contains(path));
        // The reason never carries the secret itself.
        if (!c.content.trimmed().isEmpty()) {
            EXPECT_FALSE(token.failure().description.toUtf8().contains(c.content.trimmed()));
        }
    } else {
        ASSERT_TRUE(token) << qPrintable(token.failure().description);
        EXPECT_EQ(token.value(), c.token);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TokenFiles,
    ::testing::Values(TokenCase{"private", "s3cret\n", 0600, "s3cret", ""},
                      TokenCase{"ownerReadOnly", "s3cret", 0400, "s3cret", ""},
                      TokenCase{"crLfEnd", "s3cret\r\n", 0600, "s3cret", ""},
                      TokenCase{
                          "oneLineEndTakenOnly", "s3cret\n\n", 0600, {}, "more than one line"},
                      TokenCase{"twoLines", "s3cret\nmore\n", 0600, {}, "more than one line"},
                      TokenCase{"groupReadable", "s3cret\n", 0640, {}, "chmod 600"},
                      TokenCase{"worldReadable", "s3cret\n", 0644, {}, "mode 0644"},
                      TokenCase{"groupWritable", "s3cret\n", 0620, {}, "open to other users"},
                      TokenCase{"worldWritable", "s3cret\n", 0602, {}, "open to other users"},
                      TokenCase{"empty", "", 0600, {}, "is empty"},
                      TokenCase{"onlyALineEnd", "\n", 0600, {}, "is empty"},
                      TokenCase{"tooLong", QByteArray(5000, 'k'), 0600, {}, "longer than"},
                      TokenCase{"notUtf8", "s3\xff\xfe", 0600, {}, "not UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkSettingsTest, aMissingTokenFileOrOneThatIsNotARegularFileIsRefused)
{
    const Result<QByteArray> missing =
        ReadTokenFile(QDir(dirs.workDir()).filePath(QStringLiteral("absent.token")));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.failure().description.contains(QStringLiteral("No such file")));
    const Result<QByteArray> folder = ReadTokenFile(dirs.workDir());
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.failure().description.contains(QStringLiteral("not a regular file")));
    // A FIFO would block a plain open and read; it is refused at once.
    const QString fifo = QDir(dirs.workDir()).filePath(QStringLiteral("fifo.token"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const Result<QByteArray> fromFifo = ReadTokenFile(fifo);
    ASSERT_FALSE(fromFifo);
    EXPECT_TRUE(fromFifo.failure().description.contains(QStringLiteral("not a regular file")));
}

TEST(LinkSettingsUrls, onlyWebSocketAddressesWithAHostAreTaken)
{
    EXPECT_TRUE(CheckFleetUrl(QStringLiteral("ws://127.0.0.1:8080/api/station")));
    EXPECT_TRUE(CheckFleetUrl(QStringLiteral(" ws://[::1]:8080/api/station ")));
    for (const char* bad : {"", "http://fleet:8080/api/station", "fleet:8080", "ws:///api/station",
                            "ws://fle et/api", "/api/station", "ftp://fleet/"}) {
        const Result<QUrl> url = CheckFleetUrl(QString::fromLatin1(bad));
        EXPECT_FALSE(url) << bad;
    }
    // A password in the address is not repeated in the reason.
    const Result<QUrl> withPassword = CheckFleetUrl(QStringLiteral("http://op:hunter2@fleet/"));
    ASSERT_FALSE(withPassword);
    EXPECT_FALSE(withPassword.failure().description.contains(QStringLiteral("hunter2")));
}

TEST(LinkSettingsNames, aNameIsOneToSixtyFourCharactersWithoutControls)
{
    EXPECT_EQ(CheckStationName(QStringLiteral(" Harbour ")).valueOr({}), QStringLiteral("Harbour"));
    EXPECT_TRUE(CheckStationName(QString(64, QChar(u'n'))));
    EXPECT_FALSE(CheckStationName(QString()));
    EXPECT_FALSE(CheckStationName(QString(65, QChar(u'n'))));
    EXPECT_FALSE(CheckStationName(QStringLiteral("Har\nbour")));
}
