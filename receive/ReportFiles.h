#pragma once
// ReportFiles: how the report outputs put their records on disk, and how a failure is shown.
//
// The working folder may be shared, so a file's name may hold something the station did not put
// there: a symbolic link to a file elsewhere, a hard link, a directory, a FIFO. No symbolic link
// is followed, and nothing but a regular file with one link, owned by the station's user, is ever
// written into or has its mode changed (opened with O_NOFOLLOW, then an fstat of what was opened).
// Anything else in a file's place fails that file's record.
//
// A record is written whole or not at all: after a short write (a full disk, a file size limit)
// the file is cut back to its size before the record (before the first record the write did not
// carry whole, when one write carries several). A cut back that fails leaves a torn record, and
// says so with the write's failure.
//
// GPS.GPS is read by other programs while the station runs, so it is never empty or half written:
// the record is written to a side file, GPS.GPS.swap, which then changes places with GPS.GPS in one
// step (rename with RENAME_EXCHANGE). The side file then holds the record before, and is written
// again for the next record. Measured on this kind of machine with the bench's floors (the daily
// log and the datagram included): on ext4 mounted with discard, a new file renamed over GPS.GPS
// for every record costs about 170 us of CPU and 300 us of wall time per report, the exchange
// 35 to 50 us, because every replaced file's blocks are freed and discarded; on tmpfs the
// exchange is still 15 to 25 % cheaper. The side file is written again only when it is
// the very file this run put there and no other program has it open (a write lease can be taken
// only then): a reader that opened GPS.GPS just before the last exchange goes on reading the
// record it opened. Otherwise a new side file is created exclusively; when its name holds
// something the station may not remove, a unique name beside it is used instead, so nothing there
// stops GPS.GPS from being written.
//
// When a record cannot be written, the operator sees it once, when a file starts failing, in the
// "Status" panel and as one line on standard error ("cannot write 12-23-2026: no space left on
// device"), and "writing files again" once all files are written again.

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

class StatusPanels;

class ReportFiles
{
public:
    enum class File { LatestFix, DailyLog, ErrorLog };

    ReportFiles();

    // Each returns why the record could not be written, in words, or nothing.
    // Appends bytes to the file at path, creating it when missing.
    std::optional<QString> append(const QByteArray& path, const QByteArray& bytes);
    // Appends several records in one write; ends[i] is where record i ends in bytes. A write that
    // ends short is cut back to the last whole record: whole tells how many records the file
    // kept, and the failure is why the others are not there.
    struct Appended
    {
        size_t whole = 0;
        std::optional<QString> failure;
    };
    Appended appendRecords(const QByteArray& path, const QByteArray& bytes,
                           const std::vector<qsizetype>& ends);
    // Makes the file at path hold exactly bytes, through the side file beside it.
    std::optional<QString> replace(const QByteArray& path, const QByteArray& bytes);

    // Notes how a record of one of the files went and shows what changed: "cannot write <name>:
    // <reason>" when the file starts failing, and when it recovers, another file still failing
    // or "writing files again". On standard error, and in the "Status" panel when there is one.
    void note(File file, const QString& name, const std::optional<QString>& failure,
              StatusPanels* panels);

    // The file name of name in directory (empty: the working directory), kept from one record to
    // the next while neither changes.
    const QByteArray& path(File file, const QString& directory, const QString& name);

private:
    struct SideFile
    {
        QByteArray path; // empty: none from this run
        dev_t device = 0;
        ino_t inode = 0;
    };

    int openSideFile(const QByteArray& usualPath, struct stat& info);
    int createSideFile(const QByteArray& usualPath, QByteArray& path);
    void show(const QString& text, StatusPanels* panels) const;

    struct Path
    {
        QString directory;
        QString name;
        QByteArray path;
    };

    uid_t m_user;
    std::array<Path, 3> m_paths;
    SideFile m_side;
    std::array<QString, 3> m_failing; // the message shown for each file that is failing
};
