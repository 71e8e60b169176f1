// Generated sound for tests on real audio devices: a sine as 16-bit mono PCM and as a WAV file.
#pragma once

#include <cmath>

#include <QByteArray>

namespace lumro::test {

// 16-bit mono PCM of a sine, little-endian.
inline QByteArray sine(int sampleRate, int milliseconds, double frequency)
{
    QByteArray pcm;
    const int n = sampleRate * milliseconds / 1000;
    for (int i = 0; i < n; ++i) {
        const auto v = static_cast<qint16>(12000 * std::sin(2 * M_PI * frequency * i / sampleRate));
        pcm.append(static_cast<char>(v & 0xFF));
        pcm.append(static_cast<char>((v >> 8) & 0xFF));
    }
    return pcm;
}

// The PCM in a WAV file of one channel.
inline QByteArray wav(const QByteArray& pcm, int sampleRate)
{
    auto u32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
    return "RIFF" + u32(static_cast<quint32>(36 + pcm.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1)
        + u32(static_cast<quint32>(sampleRate)) + u32(static_cast<quint32>(sampleRate * 2)) + u16(2) + u16(16) + "data"
        + u32(static_cast<quint32>(pcm.size())) + pcm;
}

} // namespace lumro::test
