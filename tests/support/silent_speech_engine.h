// A recognition stack that hears nothing and is ready at once: for runs whose transcripts
// are handed to the engine some other way.
#pragma once

#include "app/providers/speech_parts.h"

namespace lumro::test {

class SilentSpeechEngine final : public SpeechEngine {
public:
    Task<> initialize(QString, ProgressCallback onProgress) override
    {
        if (onProgress) {
            onProgress(1.0);
        }
        co_return;
    }
    void listen() override {}
    void stopListening() override {}
    void feedAudio(const QByteArray&) override {}
    Broadcast<DecodedTranscript>& decoded() override { return _decoded; }
    Broadcast<bool>& processing() override { return _processing; }
    void dispose() override {}

private:
    Broadcast<DecodedTranscript> _decoded;
    Broadcast<bool> _processing;
};

} // namespace lumro::test
