// Silence written into a pipe source's FIFO while it lives, as a microphone gives samples all
// the time: Qt's start of a recording on a pipe source that another program records from
// waits until samples come, and the start gives up after a few seconds.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <stop_token>
#include <thread>
#include <unistd.h>

#include <QByteArray>

namespace lumro::test {

// The FIFO of the test microphone "lumro_testmic": LUMRO_TEST_MIC_FIFO, as
// scripts/lib/services.sh loaded it, else its default.
inline const char* testMicFifo()
{
    const char* fifo = std::getenv("LUMRO_TEST_MIC_FIFO");
    return fifo != nullptr && *fifo != '\0' ? fifo : "/tmp/lumro-testmic.fifo";
}

class SilenceFeeder {
public:
    explicit SilenceFeeder(const char* fifo)
        : _thread([fifo](const std::stop_token& stop) {
              const int fd = ::open(fifo, O_WRONLY | O_NONBLOCK);
              if (fd < 0) {
                  return;
              }
              const QByteArray tenth(3200, '\0'); // 0.1 s at 16 kHz mono 16-bit
              while (!stop.stop_requested()) {
                  [[maybe_unused]] const ssize_t n = ::write(fd, tenth.constData(), static_cast<size_t>(tenth.size()));
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
              ::close(fd);
          })
    {
    }

private:
    std::jthread _thread;
};

} // namespace lumro::test
