// Speech material made at test time: sentences spoken by espeak-ng as 16 kHz 16-bit mono
// PCM, and the tiny Whisper-shaped model pair written by a python3-onnx script.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace lumro::test {

// Little-endian PCM16 at 16 kHz. Throws std::runtime_error when a tool fails.
QByteArray speakPcm16(const QString& text, const QString& workDir);

// seconds of silence as PCM16.
QByteArray silencePcm16(double seconds);

// Writes encoder.onnx, decoder.onnx and tokens.txt into outDir.
void makeTinyWhisper(const QString& python, const QString& script, const QString& outDir, const QStringList& flags = {});

// The text the tiny model always yields.
inline const QString kTinyWhisperText = QStringLiteral("roll for initiative, the goblins attack");

} // namespace lumro::test
