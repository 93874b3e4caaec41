/*
 * Writes small settings files and checks what readFieldSettings makes of them: the default names,
 * the names and unit given in the section, and how the speed switch is read.
 */
#include "fleet/core/FieldSettings.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace fleet;

namespace {

// QSettings works on a real file, so the text is written and closed before it is read. The folder
// goes away on return, so the result must not depend on the file.
FieldSettings fromText(const QByteArray& ini)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fleet.conf"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(ini);
    file.close();
    QSettings settings(path, QSettings::IniFormat);
    return readFieldSettings(settings);
}

} // namespace

TEST(FieldSettings, withoutTheSectionTheNamesAreTheTableHeadersOfOld)
{
    const FieldSettings fields = fromText("[Stations]\n127.0.0.1=Desk\n");
    EXPECT_EQ(fields.field2Name, QStringLiteral("Field 2"));
    EXPECT_EQ(fields.field2Unit, QString());
    EXPECT_FALSE(fields.field2IsSpeed);
    EXPECT_EQ(fields.field5Name, QStringLiteral("Status 1"));
    EXPECT_EQ(fields.field6Name, QStringLiteral("Status 2"));
}

TEST(FieldSettings, theSectionNamesTheFieldsAndSaysWhetherField2IsASpeed)
{
    // The quotes around Field6Name keep the space, which the INI reader would otherwise trim away.
    const FieldSettings fields = fromText("[Fields]\nField2Name=Speed\nField2Unit=km/h\n"
                                          "Field2IsSpeed=true\nField5Name=Status\n"
                                          "Field6Name=\" \"\n");
    EXPECT_EQ(fields.field2Name, QStringLiteral("Speed"));
    EXPECT_EQ(fields.field2Unit, QStringLiteral("km/h"));
    EXPECT_TRUE(fields.field2IsSpeed);
    EXPECT_EQ(fields.field5Name, QStringLiteral("Status"));
    EXPECT_EQ(fields.field6Name, QStringLiteral("Status 2")) << "a blank name keeps the default";
    const QJsonObject json = fields.toJson();
    EXPECT_EQ(json.value("field2").toObject().value("unit").toString(), QStringLiteral("km/h"));
    EXPECT_TRUE(json.value("field2").toObject().value("is_speed").toBool());
}

TEST(FieldSettings, aSpeedSwitchThatIsNeitherTrueNorFalseKeepsFalse)
{
    // QVariant::toBool() would take any word but "false" and "0" as true, so this tells a strict
    // reading from that one.
    EXPECT_FALSE(fromText("[Fields]\nField2IsSpeed=sometimes\n").field2IsSpeed);
    EXPECT_TRUE(fromText("[Fields]\nField2IsSpeed=1\n").field2IsSpeed);
}
