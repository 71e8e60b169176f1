/*
 * Checks the text and filtering of log records, and the text that exceptions give. Log calls pass
 * the root level before they reach the capture, which keeps each record as one line.
 */
#include <gtest/gtest.h>

#include "app/platform/exception.h"
#include "app/platform/logging.h"
#include "tests/support/log_capture.h"

using namespace lumro;

TEST(Logging, RecordsPrintNameLevelAndMessageAndFollowTheRootLevel)
{
    test::LogCapture capture(LogLevel::Warning);
    Logger log(QStringLiteral("RoomService"));
    log.info(QStringLiteral("hidden"));
    log.warning(QStringLiteral("Left room"));
    log.severe(QStringLiteral("bad"));
    EXPECT_EQ(capture.records, (QStringList{"RoomService WARNING Left room", "RoomService SEVERE bad"}));
    // The logger was built while the level was Warning, yet its next call obeys the new one: the
    // level is looked up at each call, not stored at construction.
    Logger::setRootLevel(LogLevel::Fine);
    log.fine(QStringLiteral("detail"));
    EXPECT_EQ(capture.records.last(), QStringLiteral("RoomService FINE detail"));
}

TEST(Exception, TextReadsExceptionColonMessage)
{
    EXPECT_STREQ(Exception("User not authenticated").what(), "Exception: User not authenticated");
    EXPECT_STREQ(TypeError("x").what(), "TypeError: x");
    const ServiceException denied("permission-denied", "no access");
    EXPECT_EQ(denied.code(), "permission-denied");
    // The service code stands in brackets before the message, and the prefix stays "Exception".
    EXPECT_EQ(describeException(std::make_exception_ptr(denied)),
        QStringLiteral("Exception: [permission-denied] no access"));
}
