// The desks file: what it takes, what stops the start (with the line), and which desk a token
// names.
#include "fleet/http/Desks.h"

#include <gtest/gtest.h>

using namespace fleet;

namespace {

// Feeds desks files as byte strings to parseDesks and checks both outcomes: the list of desks, or
// a failure whose description names the file, the line and the reason. The list then goes to
// deskForToken, which finds a desk by its token. The third argument of parseDesks is the token
// file's token; when given, it adds a view desk named kTokenDeskName after the desks of the file,
// and its name and token then count as taken.
TEST(Desks, aFileOfDesksWithCommentsAndBlankLinesGivesEachDeskAndTheTokenDesk)
{
    // Fields are split by a tab or by several spaces, and one line ends in CRLF, which must not
    // end up in the token. The # inside n0rth-T0ken#1 belongs to the token; only a line that
    // starts with #, indented or not, is a comment.
    const QByteArray file = "# desks of the harbour office\n"
                            "\n"
                            "North\tdispatch   n0rth-T0ken#1\r\n"
                            "  Lobby view l0bby\n"
                            "   # an indented comment\n";
    const Result<QList<Desk>> desks = parseDesks(file, QStringLiteral("desks"), "v13w");
    ASSERT_TRUE(desks) << desks.failure().description.toStdString();
    ASSERT_EQ(desks.value().size(), 3);
    EXPECT_EQ(desks.value()[0].name, QStringLiteral("North"));
    EXPECT_EQ(desks.value()[0].right, DeskRight::Dispatch);
    EXPECT_EQ(desks.value()[0].token, QByteArray("n0rth-T0ken#1"));
    EXPECT_EQ(desks.value()[1].name, QStringLiteral("Lobby"));
    EXPECT_EQ(desks.value()[1].right, DeskRight::View);
    EXPECT_EQ(desks.value()[2].name, kTokenDeskName);
    EXPECT_EQ(desks.value()[2].right, DeskRight::View);
    EXPECT_EQ(desks.value()[2].token, QByteArray("v13w"));

    const auto north = deskForToken(desks.value(), "n0rth-T0ken#1");
    ASSERT_TRUE(north);
    EXPECT_EQ(north->name, QStringLiteral("North"));
    EXPECT_EQ(deskForToken(desks.value(), "v13w")->name, kTokenDeskName);
    // Near misses: no token, one character short, one too many, and the same letters in capitals.
    // A token matches only as a whole and with its case.
    for (const QByteArray& wrong : {QByteArray(), QByteArray("n0rth-T0ken#"),
                                   QByteArray("n0rth-T0ken#12"), QByteArray("N0RTH-T0KEN#1")})
        EXPECT_FALSE(deskForToken(desks.value(), wrong)) << wrong.constData();
}

TEST(Desks, aBadLineStopsTheStartWithItsNumberAndWhy)
{
    const struct
    {
        const char* what;
        QByteArray file;
        int line;
        const char* why;
    } cases[] = {
        {"two fields", "North dispatch\n", 1, "three fields"},
        {"four fields", "# c\nNorth dispatch tok extra\n", 2, "three fields"},
        {"an unknown right", "North admin tok\n", 1, "view or dispatch"},
        {"a right in capitals", "North Dispatch tok\n", 1, "view or dispatch"},
        {"a name with a slash", "a/b view tok\n", 1, "name"},
        {"a name of 33 characters", QByteArray(33, 'n') + " view tok\n", 1, "name"},
        {"a token with a semicolon", "North view a;b\n", 1, "token"},
        {"a token with a non-ASCII byte", "North view caf\xc3\xa9\n", 1, "token"},
        {"a name twice", "North view a\nSouth view b\n\nNorth dispatch c\n", 4, "twice"},
        {"a token twice", "North view same\nSouth dispatch same\n", 2, "another desk's"},
        {"the token file's token", "North dispatch v13w\n", 1, "token file's"},
        {"a desk named token beside the token file", "token dispatch x\n", 1, "twice"},
    };
    for (const auto& c : cases) {
        const Result<QList<Desk>> desks = parseDesks(c.file, QStringLiteral("/etc/desks"), "v13w");
        ASSERT_FALSE(desks) << c.what;
        const QString said = desks.failure().description;
        EXPECT_TRUE(said.contains(QStringLiteral("/etc/desks, line %1:").arg(c.line)))
            << c.what << ": " << said.toStdString();
        EXPECT_TRUE(said.contains(QLatin1String(c.why))) << c.what << ": " << said.toStdString();
        EXPECT_FALSE(said.contains(QLatin1String("v13w"))) << c.what << ": a token in a message";
    }
    // Without a token file, a desk may be named "token".
    EXPECT_TRUE(parseDesks("token dispatch x\n", QStringLiteral("desks")));
}

} // namespace
