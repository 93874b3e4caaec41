// The ZIP container of an OpenDocument spreadsheet (ODF 1.2, part 3: packages), written with zlib:
// Qt's own ZIP writer is private API. The "mimetype" entry comes first, stored, with no extra
// field, so that a reader finds the media type at byte 38; the rest is deflated. Every entry is
// dated 1980-01-01 00:00 (the first DOS date), so that one report always gives the same bytes.

#include "fleet/report/ReportOutput.h"

#include <QList>

#include <zlib.h>

namespace fleet {

namespace {

constexpr quint16 kDosDate = (0 << 9) | (1 << 5) | 1; // 1980-01-01
constexpr quint16 kDosTime = 0;

void put16(QByteArray& out, quint32 value)
{
    out.append(char(value & 0xff));
    out.append(char((value >> 8) & 0xff));
}

void put32(QByteArray& out, quint32 value)
{
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

QByteArray deflated(const QByteArray& data)
{
    z_stream stream{};
    // Raw deflate (no zlib header), as ZIP's method 8 wants.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(qsizetype(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

struct Entry
{
    QByteArray name;
    QByteArray data;
    bool compress = true;
};

QByteArray zipOf(const QList<Entry>& entries)
{
    QByteArray out;
    QByteArray directory;
    for (const Entry& e : entries) {
        const quint32 crc = quint32(
            crc32(0, reinterpret_cast<const Bytef*>(e.data.constData()), uInt(e.data.size())));
        const QByteArray body = e.compress ? deflated(e.data) : e.data;
        const quint16 method = e.compress ? 8 : 0;
        const quint16 needed = e.compress ? 20 : 10;
        const quint32 offset = quint32(out.size());

        put32(out, 0x04034b50);
        put16(out, needed);
        put16(out, 0); // flags: sizes and CRC are in this header
        put16(out, method);
        put16(out, kDosTime);
        put16(out, kDosDate);
        put32(out, crc);
        put32(out, quint32(body.size()));
        put32(out, quint32(e.data.size()));
        put16(out, quint32(e.name.size()));
        put16(out, 0); // no extra field
        out.append(e.name);
        out.append(body);

        put32(directory, 0x02014b50);
        put16(directory, (3 << 8) | 20); // made by: Unix, ZIP 2.0
        put16(directory, needed);
        put16(directory, 0);
        put16(directory, method);
        put16(directory, kDosTime);
        put16(directory, kDosDate);
        put32(directory, crc);
        put32(directory, quint32(body.size()));
        put32(directory, quint32(e.data.size()));
        put16(directory, quint32(e.name.size()));
        put16(directory, 0);              // extra
        put16(directory, 0);              // comment
        put16(directory, 0);              // disk
        put16(directory, 0);              // internal attributes
        put32(directory, 0100644u << 16); // a regular file, rw-r--r--
        put32(directory, offset);
        directory.append(e.name);
    }
    const quint32 directoryOffset = quint32(out.size());
    out.append(directory);
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, quint32(entries.size()));
    put16(out, quint32(entries.size()));
    put32(out, quint32(directory.size()));
    put32(out, directoryOffset);
    put16(out, 0); // no comment
    return out;
}

} // namespace

QByteArray odsPackage(const QByteArray& contentXml)
{
    static const QByteArray manifest =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
        "manifest:version=\"1.2\">\n"
        " <manifest:file-entry manifest:full-path=\"/\" manifest:version=\"1.2\" "
        "manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/>\n"
        " <manifest:file-entry manifest:full-path=\"content.xml\" "
        "manifest:media-type=\"text/xml\"/>\n"
        "</manifest:manifest>\n";
    return zipOf({
        {"mimetype", "application/vnd.oasis.opendocument.spreadsheet", false},
        {"META-INF/manifest.xml", manifest, true},
        {"content.xml", contentXml, true},
    });
}

} // namespace fleet
