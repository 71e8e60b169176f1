// Checks of the speech library's inputs made before it sees them. On several malformed
// inputs the library ends the whole process instead of returning an error (a missing or
// negative Whisper metadata value, a tokens line it cannot parse, an unknown language code
// at decode time, Silero tensors with other names); these checks turn each into an
// Exception with a clear message.
#pragma once

#include <QString>

namespace lumro::sherpa {

// The encoder's metadata, the decoder's shape, the tokens file and the language code (""
// means detection) as the recognizer will use them.
void checkWhisperModel(const QString& encoderPath, const QString& decoderPath, const QString& tokensPath,
    const QString& language);

// The Silero voice-activity model's input and output names.
void checkSileroModel(const QString& path);

// Each line "SYMBOL ID" or "ID", SYMBOL in base64.
void checkTokensFile(const QString& path);

} // namespace lumro::sherpa
