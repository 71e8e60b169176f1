// A test suite whose tests share one lumro-backend process on a free loopback port, with a
// folder of its own (the backend's data in "data" inside it). A suite that needs data in
// place before the start defines its own SetUpTestSuite calling startBackend with a step
// that fills the folder.
#pragma once

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "tests/support/backend_process.h"

namespace lumro::test {

class SharedBackendSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { startBackend(); }
    static void TearDownTestSuite()
    {
        _server.reset();
        _dir.reset();
    }

    static void startBackend(const std::function<void(const QTemporaryDir&)>& prepare = {})
    {
        _dir = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(_dir->isValid());
        if (prepare) {
            prepare(*_dir);
            if (HasFatalFailure()) {
                return;
            }
        }
        _server = std::make_unique<BackendProcess>(dataDir());
        ASSERT_TRUE(_server->start()) << _server->log().toStdString();
    }
    static QString dataDir() { return _dir->filePath(QStringLiteral("data")); }

    inline static std::unique_ptr<QTemporaryDir> _dir;
    inline static std::unique_ptr<BackendProcess> _server;
    inline static int _accounts = 0;
};

} // namespace lumro::test
