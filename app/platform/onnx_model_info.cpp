/*
 * Walks the protobuf fields of an ONNX file and keeps only the metadata and the graph's input and
 * output names. The reader works on the file's own position, which the nested functions share:
 * each gets the end of its message as a limit and reads exactly up to it, so its caller continues
 * at the next field. Broken data throws an internal error that the public function turns into one
 * naming the path.
 */
#include "app/platform/onnx_model_info.h"

#include <QFile>

#include "app/platform/exception.h"

namespace lumro {

namespace {

// Carries only the reason, because the reader doesn't know the path; readOnnxModelInfo() adds it.
struct Malformed {
    QString why;
};

// Reads protobuf wire data from a file between the current position and a limit.
class WireReader {
public:
    explicit WireReader(QFile& file) : _file(file) {}

    [[nodiscard]] qint64 pos() const { return _file.pos(); }

    quint64 varint(qint64 limit)
    {
        quint64 value = 0;
        // Seven bits per byte, lowest group first, with the top bit set while more follow: 0xAC
        // 0x02 gives 44 + (2 << 7) = 300. The shift bound allows at most ten bytes.
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos() >= limit) {
                throw Malformed{QStringLiteral("truncated varint")};
            }
            char byte = 0;
            if (!_file.getChar(&byte)) {
                throw Malformed{QStringLiteral("read error")};
            }
            value |= quint64(quint8(byte) & 0x7f) << shift;
            if ((quint8(byte) & 0x80) == 0) {
                return value;
            }
        }
        throw Malformed{QStringLiteral("varint too long")};
    }

    // The next field's number and wire type; false at the limit.
    bool next(qint64 limit, quint32& field, quint32& wireType)
    {
        if (pos() >= limit) {
            return false;
        }
        // The low three bits are the wire type and the rest is the field number: 0x3A (58) is
        // field 7 with type 2, the graph.
        const quint64 key = varint(limit);
        field = quint32(key >> 3);
        wireType = quint32(key & 7);
        if (field == 0) {
            throw Malformed{QStringLiteral("field number 0")};
        }
        return true;
    }

    // For a length-delimited field: the end position of its payload.
    qint64 payloadEnd(qint64 limit)
    {
        const quint64 length = varint(limit);
        // Compared unsigned, before the cast, so a huge length can't turn negative and send the
        // position backwards.
        if (length > quint64(limit - pos())) {
            throw Malformed{QStringLiteral("field runs past its container")};
        }
        return pos() + qint64(length);
    }

    void skip(quint32 wireType, qint64 limit)
    {
        // Even an unwanted field must be measured to find the next one. A varint has to be read to
        // its end, while types 1 and 5 have fixed sizes of 8 and 4 bytes.
        switch (wireType) {
        case 0:
            varint(limit);
            return;
        case 1:
            seekTo(pos() + 8, limit);
            return;
        case 2:
            // Large payloads such as weights are jumped over, not read.
            seekTo(payloadEnd(limit), limit);
            return;
        case 5:
            seekTo(pos() + 4, limit);
            return;
        default:
            throw Malformed{QStringLiteral("wire type %1").arg(wireType)};
        }
    }

    QString string(qint64 limit)
    {
        const qint64 length = payloadEnd(limit) - pos();
        const QByteArray bytes = _file.read(length);
        // A short read is an error, so a cut-off name is never returned.
        if (bytes.size() != length) {
            throw Malformed{QStringLiteral("read error")};
        }
        return QString::fromUtf8(bytes);
    }

    void seekTo(qint64 target, qint64 limit)
    {
        if (target > limit || !_file.seek(target)) {
            throw Malformed{QStringLiteral("field runs past its container")};
        }
    }

private:
    QFile& _file;
};

// Returns an empty name when field 1 is absent; if it is repeated, the last one wins.
QString valueInfoName(WireReader& r, qint64 end)
{
    QString name;
    quint32 field = 0;
    quint32 type = 0;
    while (r.next(end, field, type)) {
        if (field == 1 && type == 2) {
            name = r.string(end);
        } else {
            r.skip(type, end);
        }
    }
    return name;
}

void readGraph(WireReader& r, qint64 end, OnnxModelInfo& info)
{
    quint32 field = 0;
    quint32 type = 0;
    while (r.next(end, field, type)) {
        if ((field == 11 || field == 12) && type == 2) {
            // The item's own end is the limit for its name, so a bad length inside it can't reach
            // into the next item.
            const qint64 itemEnd = r.payloadEnd(end);
            const QString name = valueInfoName(r, itemEnd);
            (field == 11 ? info.inputs : info.outputs).push_back(name);
        } else {
            r.skip(type, end);
        }
    }
}

void readMetadataEntry(WireReader& r, qint64 end, OnnxModelInfo& info)
{
    QString key;
    QString value;
    quint32 field = 0;
    quint32 type = 0;
    while (r.next(end, field, type)) {
        if (field == 1 && type == 2) {
            key = r.string(end);
        } else if (field == 2 && type == 2) {
            value = r.string(end);
        } else {
            r.skip(type, end);
        }
    }
    // A repeated key overwrites the earlier value, and an absent key or value is stored as empty
    // text.
    info.metadata[key] = value;
}

} // namespace

OnnxModelInfo readOnnxModelInfo(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw Exception(QStringLiteral("%1 is not a valid ONNX model: %2").arg(path, file.errorString()));
    }
    OnnxModelInfo info;
    try {
        WireReader r(file);
        const qint64 end = file.size();
        bool sawIrVersion = false;
        bool sawGraph = false;
        quint32 field = 0;
        quint32 type = 0;
        while (r.next(end, field, type)) {
            if (field == 1 && type == 0) {
                // Read only to move past it; the version number itself isn't checked.
                r.varint(end);
                sawIrVersion = true;
            } else if (field == 7 && type == 2) {
                readGraph(r, r.payloadEnd(end), info);
                sawGraph = true;
            } else if (field == 14 && type == 2) {
                readMetadataEntry(r, r.payloadEnd(end), info);
            } else {
                r.skip(type, end);
            }
        }
        // An empty file has no fields and ends the loop without an error, and other data may parse
        // by chance, so both fields are required.
        if (!sawIrVersion || !sawGraph) {
            throw Malformed{QStringLiteral("no model version or graph")};
        }
    } catch (const Malformed& m) {
        throw Exception(QStringLiteral("%1 is not a valid ONNX model: %2").arg(path, m.why));
    }
    return info;
}

} // namespace lumro
