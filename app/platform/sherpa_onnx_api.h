// The speech library's C interface, opened at run time with dlopen/dlsym.
//
// The configuration structs below are our own declarations of the library's layouts for
// exactly one version (kSherpaOnnxVersion); the loader refuses any other version, because a
// layout mismatch would pass garbage to the library. Every struct is zero-initialised before
// use: the library replaces a zero or null field by its default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <QString>

namespace lumro::sherpa {

inline constexpr const char* kSherpaOnnxVersion = "1.13.4";

// Opaque handles.
struct OfflineRecognizer;
struct OfflineStream;
struct VoiceActivityDetector;

struct FeatureConfig {
    int32_t sample_rate;
    int32_t feature_dim;
};

struct OfflineWhisperModelConfig {
    const char* encoder;
    const char* decoder;
    const char* language;
    const char* task;
    int32_t tail_paddings;
    int32_t enable_token_timestamps;
    int32_t enable_segment_timestamps;
};

// Model families other than Whisper are reserved as raw, zeroed storage of their exact size.
struct OfflineModelConfig {
    std::byte transducer[24];
    std::byte paraformer[8];
    std::byte nemo_ctc[8];
    OfflineWhisperModelConfig whisper;
    std::byte tdnn[8];
    const char* tokens;
    int32_t num_threads;
    int32_t debug;
    const char* provider;
    const char* model_type;
    const char* modeling_unit;
    const char* bpe_vocab;
    const char* telespeech_ctc;
    std::byte sense_voice[24];
    std::byte moonshine[40];
    std::byte fire_red_asr[16];
    std::byte dolphin[8];
    std::byte zipformer_ctc[8];
    std::byte canary[40];
    std::byte wenet_ctc[8];
    std::byte omnilingual[8];
    std::byte medasr[8];
    std::byte funasr_nano[88];
    std::byte fire_red_asr_ctc[8];
    std::byte qwen3_asr[64];
    std::byte cohere_transcribe[32];
};

struct OfflineLMConfig {
    const char* model;
    float scale;
};

struct HomophoneReplacerConfig {
    const char* dict_dir;
    const char* lexicon;
    const char* rule_fsts;
};

struct OfflineRecognizerConfig {
    FeatureConfig feat_config;
    OfflineModelConfig model_config;
    OfflineLMConfig lm_config;
    const char* decoding_method;
    int32_t max_active_paths;
    const char* hotwords_file;
    float hotwords_score;
    const char* rule_fsts;
    const char* rule_fars;
    float blank_penalty;
    HomophoneReplacerConfig hr;
};

struct SileroVadModelConfig {
    const char* model;
    float threshold;
    float min_silence_duration;
    float min_speech_duration;
    int32_t window_size;
    float max_speech_duration;
};

struct VadModelConfig {
    SileroVadModelConfig silero_vad;
    int32_t sample_rate;
    int32_t num_threads;
    const char* provider;
    int32_t debug;
    SileroVadModelConfig ten_vad; // same layout; left zeroed
};

struct SpeechSegment {
    int32_t start;
    float* samples;
    int32_t n;
};

// Only the text is read; the rest of the 128-byte record belongs to the library.
struct OfflineRecognizerResult {
    const char* text;
};

static_assert(sizeof(OfflineModelConfig) == 504);
static_assert(offsetof(OfflineModelConfig, whisper) == 40);
static_assert(offsetof(OfflineModelConfig, tokens) == 96);
static_assert(offsetof(OfflineModelConfig, sense_voice) == 152);
static_assert(offsetof(OfflineModelConfig, funasr_nano) == 312);
static_assert(offsetof(OfflineModelConfig, cohere_transcribe) == 472);
static_assert(sizeof(OfflineWhisperModelConfig) == 48);
static_assert(sizeof(OfflineRecognizerConfig) == 608);
static_assert(offsetof(OfflineRecognizerConfig, lm_config) == 512);
static_assert(offsetof(OfflineRecognizerConfig, decoding_method) == 528);
static_assert(offsetof(OfflineRecognizerConfig, hotwords_score) == 552);
static_assert(offsetof(OfflineRecognizerConfig, blank_penalty) == 576);
static_assert(offsetof(OfflineRecognizerConfig, hr) == 584);
static_assert(sizeof(SileroVadModelConfig) == 32);
static_assert(offsetof(SileroVadModelConfig, max_speech_duration) == 24);
static_assert(sizeof(VadModelConfig) == 88);
static_assert(offsetof(VadModelConfig, provider) == 40);
static_assert(offsetof(VadModelConfig, ten_vad) == 56);
static_assert(sizeof(SpeechSegment) == 24);

// The library's functions. The C functions may throw C++ exceptions (an invalid model file
// does); callers catch them.
struct Api {
    const char* (*GetVersionStr)();
    const char* (*GetGitSha1)();

    const OfflineRecognizer* (*CreateOfflineRecognizer)(const OfflineRecognizerConfig*);
    void (*DestroyOfflineRecognizer)(const OfflineRecognizer*);
    const OfflineStream* (*CreateOfflineStream)(const OfflineRecognizer*);
    void (*DestroyOfflineStream)(const OfflineStream*);
    void (*AcceptWaveformOffline)(const OfflineStream*, int32_t sampleRate, const float* samples, int32_t n);
    void (*DecodeOfflineStream)(const OfflineRecognizer*, const OfflineStream*);
    const OfflineRecognizerResult* (*GetOfflineStreamResult)(const OfflineStream*);
    void (*DestroyOfflineRecognizerResult)(const OfflineRecognizerResult*);

    const VoiceActivityDetector* (*CreateVoiceActivityDetector)(const VadModelConfig*, float bufferSeconds);
    void (*DestroyVoiceActivityDetector)(const VoiceActivityDetector*);
    void (*VoiceActivityDetectorAcceptWaveform)(const VoiceActivityDetector*, const float* samples, int32_t n);
    int32_t (*VoiceActivityDetectorEmpty)(const VoiceActivityDetector*);
    int32_t (*VoiceActivityDetectorDetected)(const VoiceActivityDetector*);
    void (*VoiceActivityDetectorPop)(const VoiceActivityDetector*);
    void (*VoiceActivityDetectorClear)(const VoiceActivityDetector*);
    const SpeechSegment* (*VoiceActivityDetectorFront)(const VoiceActivityDetector*);
    void (*DestroySpeechSegment)(const SpeechSegment*);
    void (*VoiceActivityDetectorReset)(const VoiceActivityDetector*);
    void (*VoiceActivityDetectorFlush)(const VoiceActivityDetector*);

    QString libraryPath;
    QString version;
};

// The file name the library is opened by, per platform.
[[nodiscard]] QString libraryFileName();

// "<folder of the module holding this code>/<libraryFileName()>": the app library and the
// speech library sit side by side in the program's data folder.
[[nodiscard]] QString defaultLibraryPath();

// Opens the library at path (once per process; later calls with the same path return the
// same bindings, and the library is never unloaded). Fails (Exception) when the file cannot
// be opened, a function is missing, or its version is not kSherpaOnnxVersion.
[[nodiscard]] std::shared_ptr<const Api> loadApi(const QString& path);

} // namespace lumro::sherpa
