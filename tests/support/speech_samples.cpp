/*
 * Makes test audio and models by running external programs one after another and reading back the
 * files they leave. Each program goes through run, which turns a failure into an exception, so the
 * callers check no exit codes.
 */
#include "tests/support/speech_samples.h"

#include <stdexcept>

#include <QFile>
#include <QProcess>

namespace lumro::test {

namespace {

void run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    // waitForFinished is also false when the program could not be started.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        throw std::runtime_error((program + " " + args.join(' ') + " failed: " + QString::fromLocal8Bit(p.readAll()))
                                     .toStdString());
    }
}

} // namespace

QByteArray speakPcm16(const QString& text, const QString& workDir)
{
    // The file names are fixed, so calls running at the same time need different folders.
    const QString wav = workDir + "/speech.wav";
    const QString raw = workDir + "/speech.raw";
    run("espeak-ng", {"-w", wav, text});
    run("sox", {wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw});
    QFile f(raw);
    if (!f.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read " + raw.toStdString());
    }
    return f.readAll();
}

QByteArray silencePcm16(double seconds)
{
    // Truncating to whole samples before doubling keeps the byte count even: 0.5 s gives 8000
    // samples, 16000 bytes.
    return QByteArray(qsizetype(seconds * 16000) * 2, '\0');
}

void makeTinyWhisper(const QString& python, const QString& script, const QString& outDir, const QStringList& flags)
{
    run(python, QStringList{script, outDir} + flags);
}

} // namespace lumro::test
