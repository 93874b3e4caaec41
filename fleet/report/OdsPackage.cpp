// The ZIP container of an OpenDocument spreadsheet (an ODF 1.2 package), written with zlib:
// Qt's own ZIP writer is private API. The "mimetype" entry comes first, stored, with no extra
// field, so that a reader finds the media type at byte 38; the rest is deflated. Every entry is
// dated 1980-01-01 00:00 (the first DOS date), so that one report always gives the same bytes.

#include "fleet/report/ReportOutput.h"

#include <QIODevice>
#include <QList>

#include <functional>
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

// Deflates what is written to it (raw deflate, as ZIP's method 8 wants), keeping the compressed
// bytes, the CRC-32 and the length of what was written.
class Deflater final : public QIODevice
{
public:
    Deflater()
    {
        deflateInit2(&m_stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        open(QIODevice::WriteOnly);
    }
    ~Deflater() override { deflateEnd(&m_stream); }

    // The compressed bytes, once everything was written.
    QByteArray finish()
    {
        run(nullptr, 0, Z_FINISH);
        return m_out;
    }
    quint32 crc() const { return m_crc; }
    quint32 written() const { return m_size; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override
    {
        m_crc = quint32(crc32(m_crc, reinterpret_cast<const Bytef*>(data), uInt(size)));
        m_size += quint32(size);
        run(data, size, Z_NO_FLUSH);
        return size;
    }

private:
    void run(const char* data, qint64 size, int flush)
    {
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        m_stream.avail_in = uInt(size);
        int status = Z_OK;
        do {
            char piece[64 * 1024];
            m_stream.next_out = reinterpret_cast<Bytef*>(piece);
            m_stream.avail_out = sizeof piece;
            status = deflate(&m_stream, flush);
            m_out.append(piece, qsizetype(sizeof piece - m_stream.avail_out));
        } while (m_stream.avail_out == 0 || (flush == Z_FINISH && status == Z_OK));
    }

    z_stream m_stream{};
    QByteArray m_out;
    quint32 m_crc = 0;
    quint32 m_size = 0;
};

struct Entry
{
    QByteArray name;
    QByteArray body; // as stored: compressed or not
    quint32 crc = 0;
    quint32 size = 0; // uncompressed
    bool compressed = true;
};

Entry stored(const QByteArray& name, const QByteArray& data)
{
    return {name, data,
            quint32(crc32(0, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size()))),
            quint32(data.size()), false};
}

Entry deflated(const QByteArray& name, const std::function<void(QIODevice&)>& write)
{
    Deflater deflater;
    write(deflater);
    const QByteArray body = deflater.finish();
    return {name, body, deflater.crc(), deflater.written(), true};
}

bool writeZip(QIODevice& out, const QList<Entry>& entries)
{
    QByteArray head;
    QByteArray directory;
    quint32 offset = 0;
    bool ok = true;
    for (const Entry& e : entries) {
        const quint16 method = e.compressed ? 8 : 0;
        const quint16 needed = e.compressed ? 20 : 10;
        head.clear();
        put32(head, 0x04034b50);
        put16(head, needed);
        put16(head, 0); // flags: sizes and CRC are in this header
        put16(head, method);
        put16(head, kDosTime);
        put16(head, kDosDate);
        put32(head, e.crc);
        put32(head, quint32(e.body.size()));
        put32(head, e.size);
        put16(head, quint32(e.name.size()));
        put16(head, 0); // no extra field
        head.append(e.name);
        ok = out.write(head) == head.size() && ok;
        ok = out.write(e.body) == e.body.size() && ok;

        put32(directory, 0x02014b50);
        put16(directory, (3 << 8) | 20); // made by: Unix, ZIP 2.0
        put16(directory, needed);
        put16(directory, 0);
        put16(directory, method);
        put16(directory, kDosTime);
        put16(directory, kDosDate);
        put32(directory, e.crc);
        put32(directory, quint32(e.body.size()));
        put32(directory, e.size);
        put16(directory, quint32(e.name.size()));
        put16(directory, 0);              // extra
        put16(directory, 0);              // comment
        put16(directory, 0);              // disk
        put16(directory, 0);              // internal attributes
        put32(directory, 0100644u << 16); // a regular file, rw-r--r--
        put32(directory, offset);
        directory.append(e.name);
        offset += quint32(head.size() + e.body.size());
    }
    const quint32 directorySize = quint32(directory.size());
    put32(directory, 0x06054b50);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, quint32(entries.size()));
    put16(directory, quint32(entries.size()));
    put32(directory, directorySize);
    put32(directory, offset);
    put16(directory, 0); // no comment
    return out.write(directory) == directory.size() && ok;
}

} // namespace

bool writeOdsPackage(QIODevice& out, const std::function<void(QIODevice& contentXml)>& content)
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
    return writeZip(out,
                    {
                        stored("mimetype", "application/vnd.oasis.opendocument.spreadsheet"),
                        deflated("META-INF/manifest.xml", [](QIODevice& d) { d.write(manifest); }),
                        deflated("content.xml", content),
                    });
}

} // namespace fleet
