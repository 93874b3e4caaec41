/*
 * Keeps batches of records on disk in numbered segment files until their reader commits them. An
 * append writes checksummed frames to the newest segment and syncs them before it reports success.
 * Taking a batch moves marks in memory only; the caller then commits, which saves a position file
 * and deletes finished segments, or abandons, which puts the marks back. Opening locks the folder,
 * applies the saved position and checks the frames after it. The segment list is in ascending
 * order of number, and only its last entry can be open for appending.
 */
#include "fleet/ingest/Spool.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace fleet {

namespace {

// Everything on disk is little-endian. A format change gets a new version; a reader refuses
// versions it does not know rather than guessing.
constexpr char kSegmentMagic[8] = {'O', 'm', 'b', 'S', 'p', 'o', 'o', 'l'};
constexpr char kPositionMagic[8] = {'O', 'm', 'b', 'S', 'p', 'P', 'o', 's'};
constexpr quint32 kFormatVersion = 1;
constexpr qint64 kPositionBytes = 28; // magic, segment, offset, CRC of the 24 bytes before it
// A record longer than this is still read in one piece: the buffer then takes the record's size.
constexpr qint64 kReadChunk = 1 << 20;

const QString kPositionName = QStringLiteral("position");
const QString kPositionTemp = QStringLiteral("position.tmp");
const QString kLockName = QStringLiteral("lock");
const QString kSegmentSuffix = QStringLiteral(".spool");

// These bits are on disk, so their values must stay. Arrival needs two of them because it has
// three states: none (0), present but an invalid time (1), and present and valid (1 + 2 = 3).
enum RecordFlag : quint8 {
    HasArrival = 1,
    ArrivalValid = 2,
    HasRaw = 4,
    DayValid = 8,
};
constexpr quint32 kUtf16Text = 0x8000'0000u; // in a text's length: UTF-16 code units follow

// Eight tables, so the CRC takes eight bytes a step ("slicing by 8"): replay and the scan at
// open check every byte of the spool.
using CrcTables = std::array<std::array<quint32, 256>, 8>;
// Table 0 is the usual table for one byte at a time. Table t holds the effect of a byte followed
// by t zero bytes, so in a step of eight the first byte is looked up in table 7 and the last in
// table 0.
constexpr CrcTables makeCrcTables()
{
    CrcTables tables{};
    for (quint32 i = 0; i < 256; ++i) {
        quint32 c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB8'8320u ^ (c >> 1) : c >> 1;
        tables[0][i] = c;
    }
    for (std::size_t t = 1; t < 8; ++t)
        for (std::size_t i = 0; i < 256; ++i)
            tables[t][i] = (tables[t - 1][i] >> 8) ^ tables[0][tables[t - 1][i] & 0xFF];
    return tables;
}
constexpr CrcTables kCrc = makeCrcTables();

// CRC-32 as zlib and PNG compute it, so a segment can be checked with common tools.
quint32 crc32(const char* data, qint64 size, quint32 crc = 0)
{
    // The complement here undoes the one at the return, so a checksum can be carried on: crc32(b,
    // m, crc32(a, n)) is the checksum of a followed by b. The frames rely on this to cover the
    // length and the bytes with one value.
    crc = ~crc;
    for (; size >= 8; data += 8, size -= 8) {
        const quint32 one = qFromLittleEndian<quint32>(data) ^ crc;
        const quint32 two = qFromLittleEndian<quint32>(data + 4);
        crc = kCrc[7][one & 0xFF] ^ kCrc[6][(one >> 8) & 0xFF] ^ kCrc[5][(one >> 16) & 0xFF] ^
              kCrc[4][one >> 24] ^ kCrc[3][two & 0xFF] ^ kCrc[2][(two >> 8) & 0xFF] ^
              kCrc[1][(two >> 16) & 0xFF] ^ kCrc[0][two >> 24];
    }
    for (; size > 0; ++data, --size)
        crc = kCrc[0][(crc ^ quint8(*data)) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Appends to an array that the caller owns and that must outlive the encoder. The order of the
// calls is the format: the decoder has to ask for the same types in the same order.
class Encoder
{
public:
    explicit Encoder(QByteArray& out) : m_out(out) {}

    template <typename T> void put(T value)
    {
        const T le = qToLittleEndian(value);
        m_out.append(reinterpret_cast<const char*>(&le), sizeof le);
    }
    void putDouble(double value)
    {
        // The bits are copied rather than converted, so a NaN or a negative zero comes back as it
        // was.
        quint64 bits;
        std::memcpy(&bits, &value, sizeof bits);
        put(bits);
    }
    // Latin-1 when every character fits (the usual case: the station's text is Latin-1), else
    // UTF-16 code units, so any QString comes back as it went in, lone surrogates included.
    void putText(const QString& text)
    {
        const bool latin1 =
            std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x100; });
        if (latin1) {
            put(quint32(text.size()));
            m_out.append(text.toLatin1());
        } else {
            // The length counts UTF-16 code units, not bytes: a text of one euro sign is stored as
            // 1 with the top bit set, followed by two bytes.
            put(quint32(text.size()) | kUtf16Text);
            const qsizetype at = m_out.size();
            m_out.resize(at + 2 * text.size());
            qToLittleEndian<quint16>(text.utf16(), text.size(), m_out.data() + at);
        }
    }
    void putBytes(const QByteArray& bytes)
    {
        put(quint32(bytes.size()));
        m_out.append(bytes);
    }

private:
    QByteArray& m_out;
};

// Reads from bytes it does not own. Each get checks what is left before it reads, so a wrong
// length inside a record gives false instead of a read past its end. After a false the reading
// point may be past a length already read, so decoding has to stop there.
class Decoder
{
public:
    Decoder(const char* data, quint32 size) : m_data(data), m_left(size) {}

    template <typename T> bool get(T& value)
    {
        if (m_left < sizeof(T))
            return false;
        value = qFromLittleEndian<T>(m_data);
        skip(sizeof(T));
        return true;
    }
    bool getDouble(double& value)
    {
        quint64 bits;
        if (!get(bits))
            return false;
        std::memcpy(&value, &bits, sizeof value);
        return true;
    }
    bool getText(QString& text)
    {
        quint32 length;
        if (!get(length))
            return false;
        const bool utf16 = length & kUtf16Text;
        length &= ~kUtf16Text;
        const quint64 bytes = utf16 ? 2ull * length : length;
        // Checked before the text is resized, so a damaged length cannot ask for a huge
        // allocation.
        if (m_left < bytes)
            return false;
        if (utf16) {
            text.resize(length);
            qFromLittleEndian<quint16>(m_data, length, text.data());
        } else {
            text = QString::fromLatin1(m_data, length);
        }
        skip(bytes);
        return true;
    }
    bool getBytes(QByteArray& bytes)
    {
        quint32 length;
        if (!get(length) || m_left < length)
            return false;
        bytes = QByteArray(m_data, length);
        skip(length);
        return true;
    }
    bool atEnd() const { return m_left == 0; }

private:
    void skip(quint64 n)
    {
        m_data += n;
        m_left -= n;
    }

    const char* m_data;
    quint64 m_left;
};

// One record: the frame (length, CRC over length and bytes) and the bytes.
void encodeRecord(const StoredRecord& record, QByteArray& out)
{
    // The frame's place is kept as an offset because the array may move in memory as it grows. The
    // frame itself is filled in last, once the length of what follows is known.
    const qsizetype frameAt = out.size();
    out.append(Spool::kFrameBytes, '\0');
    Encoder e(out);
    const Position& p = record.position;
    quint8 flags = 0;
    if (p.arrival)
        flags |= HasArrival | (p.arrival->isValid() ? ArrivalValid : 0);
    if (p.raw)
        flags |= HasRaw;
    if (p.day.isValid())
        flags |= DayValid;
    e.put(flags);
    e.put(qint64(p.id));
    // A missing or invalid time is written as 0, which is also the first millisecond of 1970. The
    // flags decide which is meant, so that the layout stays the same for both; the day below works
    // the same way.
    e.put(qint64(p.arrival && p.arrival->isValid() ? p.arrival->toMSecsSinceEpoch() : 0));
    e.put(qint64(p.day.isValid() ? p.day.toJulianDay() : 0));
    e.put(qint32(p.vehicle));
    e.put(qint32(p.field2));
    e.putDouble(p.lat);
    e.putDouble(p.lon);
    e.putText(p.station);
    e.putText(p.field5);
    e.putText(p.field6);
    e.putText(p.text);
    e.putText(record.origin);
    if (p.raw)
        e.putBytes(*p.raw);

    const quint32 length = quint32(out.size() - frameAt - Spool::kFrameBytes);
    // Taken after the last append, since an earlier pointer could be left behind when the array
    // reallocates.
    char* frame = out.data() + frameAt;
    qToLittleEndian(length, frame);
    // The length is part of the checksum, so a damaged length is caught even when it stays within
    // the allowed range.
    const quint32 crc = crc32(frame + Spool::kFrameBytes, length, crc32(frame, sizeof length));
    qToLittleEndian(crc, frame + sizeof length);
}

// Takes the fields in the order encodeRecord puts them. On false the record may be partly filled
// and has to be thrown away.
bool decodeRecord(const char* data, quint32 size, StoredRecord& record)
{
    Decoder d(data, size);
    Position& p = record.position;
    quint8 flags;
    qint64 id, arrival, day;
    qint32 vehicle, field2;
    if (!d.get(flags) || !d.get(id) || !d.get(arrival) || !d.get(day) || !d.get(vehicle) ||
        !d.get(field2) || !d.getDouble(p.lat) || !d.getDouble(p.lon) || !d.getText(p.station) ||
        !d.getText(p.field5) || !d.getText(p.field6) || !d.getText(p.text) ||
        !d.getText(record.origin))
        return false;
    p.id = id;
    p.vehicle = vehicle;
    p.field2 = field2;
    // The time comes back as the same instant in UTC; the time zone it was given in is not stored.
    if (flags & HasArrival)
        p.arrival =
            (flags & ArrivalValid) ? QDateTime::fromMSecsSinceEpoch(arrival, Qt::UTC) : QDateTime();
    p.day = (flags & DayValid) ? QDate::fromJulianDay(day) : QDate();
    if (flags & HasRaw) {
        QByteArray raw;
        if (!d.getBytes(raw))
            return false;
        p.raw = raw;
    }
    // Bytes left over mean that the record was not laid out as expected, so it is refused as well.
    return d.atEnd();
}

// The offset and the count hold for the good records at the front even when damage is set, so a
// caller can use those and give up only the rest.
struct ReadOutcome
{
    qint64 offset = 0; // after the last good record read
    qint64 count = 0;
    QString damage; // why reading stopped before the end; empty when it did not
};

// Reads the records of [from, end) in order, at most max, handing each one's bytes to take (which
// may refuse it: a record that does not decode is damage too).
ReadOutcome readRecords(int fd, qint64 from, qint64 end, qint64 max,
                        const std::function<bool(const char*, quint32)>& take)
{
    ReadOutcome outcome;
    outcome.offset = from;
    QByteArray buffer;
    qint64 bufferAt = from; // file offset of buffer[0]
    // Makes sure [at, at + n) is in the buffer; false on a read error or the end of the file.
    auto have = [&](qint64 at, qint64 n) -> bool {
        if (at >= bufferAt && at + n <= bufferAt + buffer.size())
            return true;
        // The read stops at end even if the file is longer, because a segment's end may have been
        // moved back in front of damaged bytes. The buffer starts afresh at the wanted offset, so
        // a record that straddles the old buffer is read again from its frame.
        const qint64 want = std::min(std::max(n, kReadChunk), end - at);
        buffer.resize(want);
        bufferAt = at;
        qint64 got = 0;
        while (got < want) {
            const ssize_t r = ::pread(fd, buffer.data() + got, size_t(want - got), at + got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                outcome.damage = QStringLiteral("cannot read: %1").arg(systemError(errno));
                buffer.resize(got);
                return false;
            }
            // The file is shorter than end says. No damage text is set here; the caller sees the
            // false and says what was cut short.
            if (r == 0)
                break;
            got += r;
        }
        buffer.resize(got);
        return got >= n;
    };

    qint64 at = from;
    while (at < end && outcome.count < max) {
        if (end - at < Spool::kFrameBytes || !have(at, Spool::kFrameBytes)) {
            if (outcome.damage.isEmpty())
                outcome.damage = QStringLiteral("a record frame cut short");
            break;
        }
        const char* frame = buffer.constData() + (at - bufferAt);
        const quint32 length = qFromLittleEndian<quint32>(frame);
        const quint32 crc = qFromLittleEndian<quint32>(frame + 4);
        // Checked before the record's bytes are fetched, so a garbage length does not size the
        // buffer. Zero cannot be a real length, since an encoded record holds at least its flags.
        if (length == 0 || length > Spool::kMaxRecordBytes) {
            outcome.damage = QStringLiteral("a record length of %1 bytes").arg(length);
            break;
        }
        const qint64 total = Spool::kFrameBytes + length;
        if (end - at < total || !have(at, total)) {
            if (outcome.damage.isEmpty())
                outcome.damage =
                    QStringLiteral("a record cut short (%1 of %2 bytes)").arg(end - at).arg(total);
            break;
        }
        // Set again because fetching the whole record may have refilled the buffer, and then the
        // earlier pointer no longer points at this frame.
        frame = buffer.constData() + (at - bufferAt);
        if (crc32(frame + Spool::kFrameBytes, length, crc32(frame, 4)) != crc) {
            outcome.damage = QStringLiteral("a record whose checksum does not match");
            break;
        }
        if (!take(frame + Spool::kFrameBytes, length)) {
            outcome.damage = QStringLiteral("a record that does not decode");
            break;
        }
        // Reached only after the checksum and take have passed, so the offset stops in front of a
        // bad record and not behind it.
        at += total;
        outcome.offset = at;
        ++outcome.count;
    }
    return outcome;
}

// Goes on after short writes and interrupted calls until everything is written. On a failure part
// of the data may already be in the file; the callers cut it back or remove the file.
MaybeFailure writeAll(int fd, const char* data, qint64 size, qint64 offset)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t w = ::pwrite(fd, data + done, size_t(size - done), offset + done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return Failure{ErrorCode::FileAccess, systemError(errno)};
        done += w;
    }
    return std::nullopt;
}

// A started program does not inherit these descriptors. For the lock this matters: an inherited
// one would keep the spool locked after this process has ended. A negative result means failure,
// with the reason in errno.
int openFile(const QString& path, int flags, mode_t mode = 0600)
{
    int fd;
    do
        fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Creates the folder and any missing parents, each 0700.
MaybeFailure makeFolder(const QString& folder)
{
    const QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    // For /a/b/c this makes /a, then /a/b, then /a/b/c. Folders that exist already are passed over
    // and keep their mode.
    for (qsizetype slash = 1; slash != -1;) {
        slash = path.indexOf(QLatin1Char('/'), slash + 1);
        const QString prefix = slash == -1 ? path : path.left(slash);
        if (::mkdir(QFile::encodeName(prefix).constData(), 0700) != 0 && errno != EEXIST)
            return Failure{
                ErrorCode::FileAccess,
                QStringLiteral("cannot create the folder %1: %2").arg(prefix, systemError(errno))};
    }
    // The loop accepts a name that exists, whatever it is, so a plain file in the folder's place
    // is noticed here.
    if (!QFileInfo(path).isDir())
        return Failure{ErrorCode::FileAccess, QStringLiteral("%1 is not a folder").arg(path)};
    return std::nullopt;
}

} // namespace

QString spoolFolderFor(const DatabaseLocation& location)
{
    // A database at /data/fleet.db gets the spool /data/fleet.db.spool, so the two stay side by
    // side.
    if (location.kind == DatabaseLocation::Kind::Sqlite)
        return location.sqlitePath + QStringLiteral(".spool");
    QString stateHome = qEnvironmentVariable("XDG_STATE_HOME");
    if (stateHome.isEmpty())
        stateHome = QDir::homePath() + QStringLiteral("/.local/state");
    // The display form has no password; its hash makes a name that is stable for one URL and
    // safe as a file name whatever the URL holds.
    const QByteArray hash =
        QCryptographicHash::hash(location.display.toUtf8(), QCryptographicHash::Sha256).toHex();
    return stateHome + QStringLiteral("/Velmarin Ombrel/spool-") +
           QString::fromLatin1(hash.left(16));
}

Spool::Spool(QString folder, SpoolOptions options) : m_folder(std::move(folder)), m_options(options)
{
}

// Closing the lock's descriptor releases the lock. Nothing is committed here: records taken but
// not committed are replayed after the next open.
Spool::~Spool()
{
    if (m_activeFd >= 0)
        ::close(m_activeFd);
    if (m_folderFd >= 0)
        ::close(m_folderFd);
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

// When loading fails, the half-opened spool is destroyed on return, which closes its descriptors
// and gives up the lock. Damage inside segments is no failure; it is told through the notes.
Result<std::unique_ptr<Spool>> Spool::open(const QString& folder, SpoolOptions options)
{
    std::unique_ptr<Spool> spool(new Spool(QDir::cleanPath(folder), options));
    if (MaybeFailure f = spool->load())
        return *f;
    return spool;
}

// Number 7 gives 0000000007.spool. The zeros make a folder listing sort by number.
QString Spool::segmentPath(quint64 seq) const
{
    return m_folder + QStringLiteral("/%1").arg(seq, 10, 10, QLatin1Char('0')) + kSegmentSuffix;
}

MaybeFailure Spool::load()
{
    if (MaybeFailure f = makeFolder(m_folder))
        return f;
    m_folderFd = openFile(m_folder, O_RDONLY | O_DIRECTORY);
    if (m_folderFd < 0)
        return Failure{ErrorCode::FileAccess, QStringLiteral("cannot open the spool folder %1: %2")
                                                  .arg(m_folder, systemError(errno))};
    m_lockFd = openFile(m_folder + QLatin1Char('/') + kLockName, O_RDWR | O_CREAT);
    if (m_lockFd < 0)
        return Failure{ErrorCode::FileAccess, QStringLiteral("cannot open the lock of spool %1: %2")
                                                  .arg(m_folder, systemError(errno))};
    // The lock comes before anything in the folder is removed or read, since the temporary
    // position and the segments could belong to a running process. It does not wait, so a second
    // process fails at once instead of hanging.
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0)
        return Failure{
            ErrorCode::FileAccess,
            errno == EWOULDBLOCK
                ? QStringLiteral("the spool %1 is in use by another process").arg(m_folder)
                : QStringLiteral("cannot lock the spool %1: %2").arg(m_folder, systemError(errno))};

    QDir dir(m_folder);
    dir.remove(kPositionTemp); // a commit that did not finish; the position before it holds

    // The committed position: segments before its segment are done (a crash came between the
    // position and their deletion), its segment is done up to its offset.
    quint64 positionSeq = 0;
    qint64 positionOffset = 0;
    if (dir.exists(kPositionName)) {
        char bytes[kPositionBytes];
        const int fd = openFile(m_folder + QLatin1Char('/') + kPositionName, O_RDONLY);
        const ssize_t got = fd < 0 ? -1 : ::pread(fd, bytes, sizeof bytes, 0);
        if (fd >= 0)
            ::close(fd);
        // When the size, the magic or the checksum is wrong, the position stays at segment 0. No
        // segment has that number, so nothing counts as done and everything is read from its
        // start; records stored before may then come again.
        if (got == kPositionBytes && std::memcmp(bytes, kPositionMagic, 8) == 0 &&
            qFromLittleEndian<quint32>(bytes + 24) == crc32(bytes, 24)) {
            positionSeq = qFromLittleEndian<quint64>(bytes + 8);
            positionOffset = qFromLittleEndian<qint64>(bytes + 16);
            m_positionSeq = positionSeq;
            m_positionOffset = positionOffset;
        } else {
            m_notes.append(QStringLiteral("spool %1: the replay position cannot be read; "
                                          "replaying every segment from its start")
                               .arg(m_folder));
        }
    }

    QList<quint64> seqs;
    const QStringList names =
        dir.entryList({QStringLiteral("*") + kSegmentSuffix}, QDir::Files, QDir::Name);
    for (const QString& name : names) {
        bool ok = false;
        // 0000000012.spool gives 12. A name that is not a number is passed over: its file is
        // neither replayed nor deleted.
        const quint64 seq = name.chopped(kSegmentSuffix.size()).toULongLong(&ok);
        if (ok && seq > 0)
            seqs.append(seq);
    }
    std::sort(seqs.begin(), seqs.end());

    bool removed = false;
    for (quint64 seq : seqs) {
        if (seq < positionSeq) {
            // The removal stands first in the condition so that it runs for each old segment; the
            // other way round it would be skipped after the first success.
            removed = dir.remove(segmentPath(seq)) || removed;
            continue;
        }
        Segment segment;
        segment.seq = seq;
        const int fd = openFile(segmentPath(seq), O_RDONLY);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            const int error = errno;
            if (fd >= 0)
                ::close(fd);
            return Failure{
                ErrorCode::FileAccess,
                QStringLiteral("cannot open %1: %2").arg(segmentPath(seq), systemError(error))};
        }
        segment.fileBytes = st.st_size;
        segment.end = segment.fileBytes;
        char header[kHeaderBytes];
        const bool headerGood = ::pread(fd, header, sizeof header, 0) == kHeaderBytes &&
                                std::memcmp(header, kSegmentMagic, 8) == 0;
        const quint32 version = headerGood ? qFromLittleEndian<quint32>(header + 8) : 0;
        segment.committed = kHeaderBytes;
        // The saved offset may lie past the end of a file that has become shorter: 5000 in a file
        // of 3000 bytes becomes 3000. The inner maximum keeps the upper bound from falling below
        // the lower one for a file shorter than its header, which std::clamp does not allow.
        if (seq == positionSeq)
            segment.committed =
                std::clamp(positionOffset, kHeaderBytes, std::max(kHeaderBytes, segment.fileBytes));
        segment.taken = segment.committed;
        if (segment.fileBytes == 0) {
            // Created, and the run ended before its first batch was written: nothing is lost.
            segment.committed = segment.taken = 0;
        } else if (!headerGood) {
            // With its marks and its end at 0 the segment has nothing left to take, so takeBatch
            // passes over it and commitTaken counts it as finished.
            segment.committed = segment.taken = 0;
            markDamaged(segment, 0, QStringLiteral("no segment header"));
        } else if (version != kFormatVersion) {
            segment.committed = segment.taken = 0;
            markDamaged(
                segment, 0,
                QStringLiteral("format version %1, not %2").arg(version).arg(kFormatVersion));
        } else {
            scan(segment, fd);
        }
        ::close(fd);
        m_segments.push_back(segment);
    }
    if (removed)
        syncFolder();
    // The position may name a segment that does not exist yet: a commit that leaves nothing saves
    // the next number, say 8. The next segment must then be 8 or higher, because a lower one would
    // be deleted as done at the next open.
    m_nextSeq = std::max<quint64>({1, positionSeq, seqs.isEmpty() ? 1 : seqs.last() + 1});
    return std::nullopt;
}

// Counts the records after the committed offset and checks their frames and checksums, without
// decoding them. A record that does not decode is therefore found later, in takeBatch.
void Spool::scan(Segment& segment, int fd)
{
    const ReadOutcome outcome =
        readRecords(fd, segment.committed, segment.fileBytes, std::numeric_limits<qint64>::max(),
                    [](const char*, quint32) { return true; });
    segment.records = outcome.count;
    if (!outcome.damage.isEmpty())
        markDamaged(segment, outcome.offset, outcome.damage);
}

// Moves the segment's end back to the last good byte: an end of 1000 and damage at 700 skip 300
// bytes. The file keeps its size and still counts towards the bound. The record count is left to
// the caller.
void Spool::markDamaged(Segment& segment, qint64 at, const QString& why)
{
    const qint64 skipped = segment.end - at;
    m_skippedBytes += skipped;
    segment.end = at;
    m_notes.append(QStringLiteral("spool segment %1: %2 at byte %3; the last %4 bytes are skipped")
                       .arg(segmentPath(segment.seq), why)
                       .arg(at)
                       .arg(skipped));
}

// Records taken but not yet committed are still counted here, because they can come back.
qint64 Spool::recordCount() const
{
    qint64 n = 0;
    for (const Segment& s : m_segments)
        n += s.records;
    return n;
}

qint64 Spool::takenCount() const
{
    qint64 n = 0;
    for (const Segment& s : m_segments)
        n += s.takenRecords;
    return n;
}

// Whole file sizes, with headers, committed records and damaged ends, since the bound is about
// space on disk.
qint64 Spool::bytes() const
{
    qint64 n = 0;
    for (const Segment& s : m_segments)
        n += s.fileBytes;
    return n;
}

QStringList Spool::takeNotes()
{
    return std::exchange(m_notes, {});
}

// A batch goes in whole or not at all. It is encoded completely before the first write, so a
// record that is too long refuses the batch with the disk untouched. Success means that the
// records are synced, and the result tells how many older ones were dropped to stay within the
// bound.
Result<SpoolAppended> Spool::append(const QList<StoredRecord>& records)
{
    if (records.isEmpty())
        return SpoolAppended{};
    QByteArray frames;
    frames.reserve(records.size() * 160);
    for (const StoredRecord& record : records) {
        const qsizetype at = frames.size();
        encodeRecord(record, frames);
        // Replay would take a longer one for garbage, so it is refused here, where it is said.
        if (frames.size() - at - kFrameBytes > qsizetype(kMaxRecordBytes))
            return Failure{ErrorCode::FileAccess,
                           QStringLiteral("cannot spool %1 records to %2: one of them takes %3 "
                                          "bytes, more than a record may")
                               .arg(records.size())
                               .arg(m_folder)
                               .arg(frames.size() - at - kFrameBytes)};
    }

    // After an open no segment is active, so a run does not write behind what an earlier run left.
    // A batch is not split: 200 bytes after 900 of 1000 start a new segment, and a batch larger
    // than the limit gets one to itself.
    const bool fits = m_activeFd >= 0 && !m_segments.empty() &&
                      m_segments.back().fileBytes + frames.size() <= m_options.segmentBytes;
    if (!fits)
        return appendToNewSegment(frames, records.size());

    Segment& segment = m_segments.back();
    const qint64 at = segment.fileBytes;
    MaybeFailure failed = writeAll(m_activeFd, frames.constData(), frames.size(), at);
    if (!failed && ::fdatasync(m_activeFd) != 0)
        failed = Failure{ErrorCode::FileAccess, systemError(errno)};
    if (failed) {
        // What reached the file of this batch is cut back, so a later batch does not follow it.
        if (::ftruncate(m_activeFd, at) != 0) {
            // The leftover bytes stay in the file but lie behind the segment's end, so they are
            // not read. With the descriptor closed the next batch cannot land behind them, and the
            // size is read again so that the bound counts them.
            failed->description += QStringLiteral("; cutting it back failed too: %1, so the "
                                                  "next batch starts a new segment")
                                       .arg(systemError(errno));
            ::close(m_activeFd);
            m_activeFd = -1;
            segment.fileBytes = QFileInfo(segmentPath(segment.seq)).size();
        } else {
            ::fdatasync(m_activeFd);
        }
        failed->description = QStringLiteral("cannot spool %1 records to %2: %3")
                                  .arg(records.size())
                                  .arg(segmentPath(segment.seq), failed->description);
        return *failed;
    }
    // Moved only after the sync, so takeBatch cannot hand out records of a batch that failed.
    segment.fileBytes += frames.size();
    segment.end = segment.fileBytes;
    segment.records += records.size();
    return SpoolAppended{dropForBound()};
}

// The spool's own state changes only once the header, the records and the folder's entry are
// synced. After a failure the number has not been used up, and the segment that was active stays
// so.
Result<SpoolAppended> Spool::appendToNewSegment(const QByteArray& frames, qsizetype count)
{
    const quint64 seq = m_nextSeq;
    const QString path = segmentPath(seq);
    char header[kHeaderBytes] = {};
    std::memcpy(header, kSegmentMagic, 8);
    qToLittleEndian(kFormatVersion, header + 8);

    // Fails when the name exists already, instead of writing over a segment.
    const int fd = openFile(path, O_RDWR | O_CREAT | O_EXCL);
    MaybeFailure failed;
    if (fd < 0)
        failed = Failure{ErrorCode::FileAccess, systemError(errno)};
    if (!failed)
        failed = writeAll(fd, header, kHeaderBytes, 0);
    if (!failed)
        failed = writeAll(fd, frames.constData(), frames.size(), kHeaderBytes);
    if (!failed && ::fdatasync(fd) != 0)
        failed = Failure{ErrorCode::FileAccess, systemError(errno)};
    // The new name must be on disk too, or the segment is lost with the folder's entry.
    if (!failed)
        failed = syncFolder();
    if (failed) {
        // Without a descriptor the file was not made by this call, so it is left alone.
        if (fd >= 0) {
            ::close(fd);
            QFile::remove(path);
            syncFolder();
        }
        failed->description = QStringLiteral("cannot spool %1 records to %2: %3")
                                  .arg(count)
                                  .arg(path, failed->description);
        return *failed;
    }

    // The segment before stays in the list and is opened again for reading when its turn comes.
    if (m_activeFd >= 0)
        ::close(m_activeFd);
    m_activeFd = fd;
    ++m_nextSeq;
    Segment segment;
    segment.seq = seq;
    segment.fileBytes = kHeaderBytes + frames.size();
    segment.end = segment.fileBytes;
    segment.committed = segment.taken = kHeaderBytes;
    segment.records = count;
    m_segments.push_back(segment);
    return SpoolAppended{dropForBound()};
}

// Drops whole segments, oldest first: sizes of 40, 40 and 30 under a bound of 100 lose the first
// and keep 70. The newest one stays whatever its size, so the batch just written survives and the
// spool can exceed its bound by it.
qint64 Spool::dropForBound()
{
    qint64 dropped = 0;
    while (m_segments.size() > 1 && bytes() > m_options.maxBytes) {
        const Segment& oldest = m_segments.front();
        // Records that are out with the reader are not lost yet. Of 10 with 4 taken, 6 count as
        // dropped now; the other 4 are forgotten by a commit or added by abandonTaken.
        const qint64 records = oldest.records - oldest.takenRecords;
        dropped += records;
        m_takenFromDropped += oldest.takenRecords;
        m_notes.append(QStringLiteral("spool %1 passed its bound of %2 bytes: dropped %3 records "
                                      "(segment %4)")
                           .arg(m_folder)
                           .arg(m_options.maxBytes)
                           .arg(records)
                           .arg(oldest.seq));
        // Has to come before the entry is popped, since the reference points into the list.
        removeSegment(oldest);
        m_segments.pop_front();
    }
    if (dropped > 0 || m_takenFromDropped > 0)
        syncFolder();
    m_dropped += dropped;
    return dropped;
}

// The active segment is recognised by its address, so the argument must be the entry in the list
// and not a copy. Taking the entry off the list is left to the caller.
void Spool::removeSegment(const Segment& segment)
{
    if (m_activeFd >= 0 && &segment == &m_segments.back()) {
        ::close(m_activeFd);
        m_activeFd = -1;
    }
    QFile::remove(segmentPath(segment.seq));
}

MaybeFailure Spool::syncFolder()
{
    // Some file systems cannot sync a folder (EINVAL); their entries are as durable as they get.
    if (::fsync(m_folderFd) != 0 && errno != EINVAL)
        return Failure{ErrorCode::FileAccess, systemError(errno)};
    return std::nullopt;
}

// Reads on from where the last call stopped, oldest segment first and across segments if need be.
// A second call before a commit gives the records that follow, not the same ones. An empty list
// means that nothing readable is left.
QList<StoredRecord> Spool::takeBatch(qsizetype max)
{
    QList<StoredRecord> out;
    for (Segment& segment : m_segments) {
        if (out.size() >= max)
            break;
        if (segment.taken >= segment.end)
            continue;
        const bool active = m_activeFd >= 0 && &segment == &m_segments.back();
        const int fd = active ? m_activeFd : openFile(segmentPath(segment.seq), O_RDONLY);
        if (fd < 0) {
            // The records not yet taken leave the count, while those taken earlier stay in it
            // until they are committed.
            const qint64 lost = segment.records - segment.takenRecords;
            markDamaged(segment, segment.taken,
                        QStringLiteral("cannot open: %1").arg(systemError(errno)));
            segment.records -= lost;
            continue;
        }
        // The room left is passed on: with a maximum of 500 and 300 records from the first
        // segment, the next may give 200.
        const ReadOutcome outcome = readRecords(fd, segment.taken, segment.end, max - out.size(),
                                                [&out](const char* data, quint32 size) {
                                                    StoredRecord record;
                                                    if (!decodeRecord(data, size, record))
                                                        return false;
                                                    out.append(std::move(record));
                                                    return true;
                                                });
        if (!active)
            ::close(fd);
        segment.taken = outcome.offset;
        segment.takenRecords += outcome.count;
        if (!outcome.damage.isEmpty()) {
            // Found only now (the file changed after it was scanned): what follows is skipped,
            // and this run writes no more into the segment.
            markDamaged(segment, outcome.offset, outcome.damage);
            // The records behind the damage will not be handed out, so they leave the count.
            segment.records = segment.takenRecords;
            if (active) {
                ::close(m_activeFd);
                m_activeFd = -1;
            }
        }
    }
    return out;
}

// Writes a temporary file, syncs it and renames it over the old position, so a crash leaves either
// the old position or the whole new one. Without the sync the rename could reach the disk before
// the contents. The members change only when each step succeeded, so the next commit writes again
// after a failure.
MaybeFailure Spool::writePosition(quint64 seq, qint64 offset)
{
    char bytes[kPositionBytes];
    std::memcpy(bytes, kPositionMagic, 8);
    qToLittleEndian(seq, bytes + 8);
    qToLittleEndian(offset, bytes + 16);
    qToLittleEndian(crc32(bytes, 24), bytes + 24);

    const QString temp = m_folder + QLatin1Char('/') + kPositionTemp;
    const QString path = m_folder + QLatin1Char('/') + kPositionName;
    const int fd = openFile(temp, O_WRONLY | O_CREAT | O_TRUNC);
    MaybeFailure failed;
    if (fd < 0)
        failed = Failure{ErrorCode::FileAccess, systemError(errno)};
    if (!failed)
        failed = writeAll(fd, bytes, sizeof bytes, 0);
    if (!failed && ::fdatasync(fd) != 0)
        failed = Failure{ErrorCode::FileAccess, systemError(errno)};
    if (fd >= 0)
        ::close(fd);
    if (!failed &&
        ::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path).constData()) != 0)
        failed = Failure{ErrorCode::FileAccess, systemError(errno)};
    if (!failed)
        failed = syncFolder();
    if (failed) {
        QFile::remove(temp);
        failed->description = QStringLiteral("cannot save the replay position of spool %1: %2")
                                  .arg(m_folder, failed->description);
        return failed;
    }
    m_positionSeq = seq;
    m_positionOffset = offset;
    return std::nullopt;
}

// Call it once the taken records are stored elsewhere, because they are not replayed afterwards.
// When the position cannot be saved, nothing is deleted and the marks stay, so the caller can
// commit again or abandon.
MaybeFailure Spool::commitTaken()
{
    // Segments before the first one with records left to take are wholly taken.
    std::size_t done = 0;
    while (done < m_segments.size() && m_segments[done].taken >= m_segments[done].end)
        ++done;
    const bool anyLeft = done < m_segments.size();
    // With segment 3 finished and segment 4 taken up to byte 900, the position becomes 4 and 900.
    // With nothing left it names the segment that the next append will create, at the end of its
    // header.
    const quint64 seq = anyLeft ? m_segments[done].seq : m_nextSeq;
    const qint64 offset = anyLeft ? m_segments[done].taken : kHeaderBytes;

    // The position goes first: a crash after it and before the deletions deletes them at the
    // next open; the other order would replay the segments left undeleted.
    if (seq != m_positionSeq || offset != m_positionOffset) {
        if (MaybeFailure f = writePosition(seq, offset))
            return f;
    }
    for (std::size_t i = 0; i < done; ++i) {
        // If this was the active segment, its descriptor is closed too, and the next append starts
        // a new one.
        removeSegment(m_segments.front());
        m_segments.pop_front();
    }
    // A deletion a crash undoes is done again at the next open: the position names a later
    // segment.
    if (done > 0)
        syncFolder();
    if (anyLeft) {
        Segment& segment = m_segments.front();
        // The counts start again from the new committed offset: 100 records with 30 taken become
        // 70 with none taken.
        segment.records -= segment.takenRecords;
        segment.takenRecords = 0;
        segment.committed = segment.taken;
    }
    m_takenFromDropped = 0;
    return std::nullopt;
}

// Puts the marks back to the last commit, so the next takeBatch gives the same records again as
// far as their segments still exist. Nothing on disk changes.
void Spool::abandonTaken()
{
    for (Segment& segment : m_segments) {
        segment.taken = segment.committed;
        segment.takenRecords = 0;
    }
    // Records whose segment the bound dropped while they were out: gone now.
    m_dropped += m_takenFromDropped;
    m_takenFromDropped = 0;
}

} // namespace fleet
