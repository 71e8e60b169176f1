/*
 * Reads model metadata, tensor names and the tokens file, and throws at the first thing that does
 * not fit. checkWhisperModel goes from the encoder's shape and metadata to the language, then the
 * decoder, and ends with checkTokensFile; checkSileroModel stands alone. The order inside the
 * Whisper check matters, because later steps dereference values that earlier steps have proved
 * present and numeric.
 */
#include "app/platform/sherpa_onnx_checks.h"

#include <QFile>
#include <QRegularExpression>

#include "app/platform/exception.h"
#include "app/platform/onnx_model_info.h"

namespace lumro::sherpa {

namespace {

// Surrounding blanks are allowed: " 80 " gives 80, while "-1", "8x" and a number too large for 64
// bits give nullopt.
std::optional<qint64> nonNegativeInt(const QString& text)
{
    bool ok = false;
    const qint64 v = text.trimmed().toLongLong(&ok);
    if (!ok || v < 0) {
        return std::nullopt;
    }
    return v;
}

// Empty parts are dropped before trimming, so "1,,2" gives two items, but "1, ,2" gives three with
// an empty one in the middle, which isIntList then refuses.
QStringList commaList(const QString& text)
{
    QStringList items = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (auto& item : items) {
        item = item.trimmed();
    }
    return items;
}

// True for an empty list, so a caller that needs at least one number has to test for that itself.
bool isIntList(const QStringList& items)
{
    for (const auto& item : items) {
        bool ok = false;
        item.toLongLong(&ok);
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace

void checkWhisperModel(const QString& encoderPath, const QString& decoderPath, const QString& tokensPath,
    const QString& language)
{
    const OnnxModelInfo encoder = readOnnxModelInfo(encoderPath);
    // Always throws, so the code after a failed condition is not reached and may rely on the
    // condition holding.
    const auto fail = [&](const QString& why) {
        throw Exception(QStringLiteral("Whisper encoder %1 cannot be used: %2").arg(encoderPath, why));
    };
    if (encoder.inputs.size() < 1 || encoder.outputs.size() < 2) {
        fail(QStringLiteral("it needs one input and two outputs"));
    }
    // Each of these has to be present and a non-negative integer, whether or not the model is
    // multilingual.
    static const char* const intKeys[] = {"n_mels", "n_text_layer", "n_text_ctx", "n_text_state", "n_vocab", "sot", "eot",
        "blank_id", "no_speech", "translate", "transcribe", "is_multilingual", "no_timestamps"};
    for (const char* key : intKeys) {
        const auto it = encoder.metadata.find(QLatin1String(key));
        if (it == encoder.metadata.end()) {
            fail(QStringLiteral("metadata \"%1\" is missing").arg(QLatin1String(key)));
        }
        if (!nonNegativeInt(it->second)) {
            fail(QStringLiteral("metadata \"%1\" is not a non-negative integer").arg(QLatin1String(key)));
        }
    }
    const auto meta = [&](const char* key) {
        const auto it = encoder.metadata.find(QLatin1String(key));
        return it == encoder.metadata.end() ? std::optional<QString>() : std::optional<QString>(it->second);
    };
    const auto sot = meta("sot_sequence");
    const QStringList sotSequence = sot ? commaList(*sot) : QStringList();
    if (sotSequence.isEmpty() || !isIntList(sotSequence)) {
        fail(QStringLiteral("metadata \"sot_sequence\" is missing or not a list of integers"));
    }
    // Both dereferences rely on the loop above, which has already established that this key exists
    // and parses.
    if (*nonNegativeInt(*meta("is_multilingual")) != 0) {
        if (sotSequence.size() < 3) {
            fail(QStringLiteral("a multilingual model needs at least 3 start tokens"));
        }
        const auto tokens = meta("all_language_tokens");
        const auto codes = meta("all_language_codes");
        if (!tokens || !codes) {
            fail(QStringLiteral("a multilingual model needs \"all_language_tokens\" and \"all_language_codes\""));
        }
        const QStringList codeList = commaList(*codes);
        const QStringList tokenList = commaList(*tokens);
        // Codes and tokens are parallel lists paired by position, so their lengths must agree:
        // codes "en,de" with tokens "5,6" pass, with "5" alone they fail.
        if (codeList.size() != tokenList.size() || !isIntList(tokenList)) {
            fail(QStringLiteral("its language tokens and codes do not match"));
        }
        // The code must equal a listed one exactly, including case. This test is made only for
        // multilingual models; for others the language is not looked at.
        if (!language.isEmpty() && !codeList.contains(language)) {
            throw Exception(QStringLiteral("Language \"%1\" is not supported by the speech model").arg(language));
        }
    }

    const OnnxModelInfo decoder = readOnnxModelInfo(decoderPath);
    if (decoder.inputs.size() < 6 || decoder.outputs.size() < 3) {
        throw Exception(QStringLiteral("Whisper decoder %1 cannot be used: it needs six inputs and three outputs")
                            .arg(decoderPath));
    }
    checkTokensFile(tokensPath);
}

void checkSileroModel(const QString& path)
{
    const OnnxModelInfo info = readOnnxModelInfo(path);
    struct Variant {
        QStringList inputs;
        QStringList outputs;
    };
    // The accepted combinations of tensor names; a model has to fit one row as a whole, not inputs
    // from one and outputs from another.
    static const Variant variants[] = {
        {{"input", "sr", "h", "c"}, {"output", "hn", "cn"}},
        {{"x", "h", "c"}, {"prob", "new_h", "new_c"}},
        {{"input", "state", "sr"}, {"output", "stateN"}},
    };
    for (const auto& v : variants) {
        // Outputs must match in number and order, whereas inputs may come in any order and may
        // include further names.
        if (info.outputs == v.outputs
            && std::all_of(v.inputs.begin(), v.inputs.end(), [&](const QString& n) { return info.inputs.contains(n); })) {
            return;
        }
    }
    throw Exception(QStringLiteral("Voice-activity model %1 cannot be used: its inputs (%2) and outputs (%3) are not "
                                   "those of a Silero model")
                        .arg(path, info.inputs.join(QLatin1Char(',')), info.outputs.join(QLatin1Char(','))));
}

void checkTokensFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw Exception(QStringLiteral("Tokens file %1 cannot be read: %2").arg(path, file.errorString()));
    }
    static const QRegularExpression base64(QStringLiteral("^[A-Za-z0-9+/=]*$"));
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = QString::fromUtf8(lines[i]).trimmed();
        // Text ending in a newline splits into one extra empty piece, which is accepted only in
        // last place; a blank line anywhere else is malformed.
        if (line.isEmpty() && i == lines.size() - 1) {
            break; // the final newline
        }
        const QStringList fields = line.split(blanks, Qt::SkipEmptyParts);
        bool idOk = false;
        if (!fields.isEmpty()) {
            fields.last().toLongLong(&idOk);
        }
        // "QQ== 7" passes as symbol and id, and "7" alone as an id without a symbol. "a b 7" has
        // too many fields, and "QQ== x" has no numeric id. The pattern tests only the characters
        // of the symbol, not whether it decodes.
        if (fields.isEmpty() || fields.size() > 2 || !idOk
            || (fields.size() == 2 && !base64.match(fields.first()).hasMatch())) {
            // The index counts from 0, the reported line from 1.
            throw Exception(QStringLiteral("Tokens file %1 is malformed at line %2").arg(path).arg(i + 1));
        }
    }
}

} // namespace lumro::sherpa
