/*
 * Checks that a set of cloud options survives the trip to a map and back, with empty fields
 * written out too.
 */
#include <gtest/gtest.h>

#include "common/cloud_app_options.h"

using namespace lumro;

TEST(CloudAppOptions, TheMapOnTheChannelAndBack)
{
    const CloudAppOptions options{"key", "1:2:web:3", "42", "proj", "127.0.0.1:8787", "bucket", "", "http://127.0.0.1:8787",
        "/tmp/data", "-----BEGIN CERTIFICATE-----\n"};
    const Value v = options.toValue();
    // The dumped text fixes the key names and their order, which the other side of the channel
    // sees.
    EXPECT_EQ(v.dump(),
        R"({"apiKey":"key","appId":"1:2:web:3","messagingSenderId":"42","projectId":"proj",)"
        R"("authDomain":"127.0.0.1:8787","storageBucket":"bucket","measurementId":"",)"
        R"("serviceUrl":"http://127.0.0.1:8787","dataFolder":"/tmp/data",)"
        R"("backendCertificate":"-----BEGIN CERTIFICATE-----\n"})");
    EXPECT_EQ(CloudAppOptions::fromValue(v), options);
}

TEST(CloudAppOptions, MissingOrWrongFieldsReadAsEmptyAndOnlyAMapReads)
{
    // A number is not converted to text: apiKey 7 reads as empty, like null, and the unknown key
    // is ignored.
    const auto read = CloudAppOptions::fromValue(Value::parse(R"({"projectId":"p","apiKey":7,"appId":null,"extra":"x"})"));
    ASSERT_TRUE(read);
    CloudAppOptions expected;
    expected.projectId = "p";
    EXPECT_EQ(*read, expected);
    for (const char* notAMap : {"null", "[]", R"("options")", "3"}) {
        EXPECT_EQ(CloudAppOptions::fromValue(Value::parse(notAMap)), std::nullopt) << notAMap;
    }
}
