// The serial device pattern of the 1-Wire program's settings file: what the
// port numbers of the controllers map to, and the values refused at start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "OneWire/Channels/SerialChannel.h"
#include "OneWire/Program/SetupWindow.h"
#include "Platform/SettingsStore.h"

namespace vorlak {
namespace {

class SerialPattern : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own directory, named by process id and test name. VORLAK_CONFIG_DIR
        // points the settings store there, so the written settings file stays inside it.
        dir_ = std::filesystem::temp_directory_path() /
               ("ow-pattern-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        ::setenv("VORLAK_CONFIG_DIR", dir_.c_str(), 1);
        // The device pattern is process-wide, so it is reset to the default before and after each
        // test.
        SetSerialDevicePattern("/dev/ttyS%d");
    }
    void TearDown() override {
        ::unsetenv("VORLAK_CONFIG_DIR");
        SetSerialDevicePattern("/dev/ttyS%d");
        std::filesystem::remove_all(dir_);
    }
    // Stores the value in section "Platform" and loads it as the program does.
    void Load(const TSettingsValue* value) {
        TServiceHostConfig service;
        // The key the setup window reports decides which file TSettingsStore writes.
        // LoadSerialDevicePattern then reads that file back.
        TSetup setup(service, "t");
        std::string key;
        setup.GetRegistryKey(key);
        TSettingsData data;
        // With nullptr the file is written without a Platform section, and the default pattern
        // must survive.
        if (value) data.AddSection("Platform").Set(*value);
        TSettingsStore(key).Write(data);
        setup.LoadSerialDevicePattern();
    }
    std::filesystem::path dir_;
};

TEST_F(SerialPattern, StoredPatternNamesTheDevices) {
    struct Case {
        const char* stored;  // nullptr: no value stored
        uint8_t port;
        const char* device;
    } cases[] = {
        {nullptr, 1, "/dev/ttyS0"},
        {nullptr, 4, "/dev/ttyS3"},
        {"/dev/ttyUSB%d", 1, "/dev/ttyUSB0"},
        {"/dev/ttyUSB%d", 2, "/dev/ttyUSB1"},
        {"/dev/serial/by-id/adapter-port%d-if00", 3, "/dev/serial/by-id/adapter-port2-if00"},
        {"/dev/ttyACM", 1, "/dev/ttyACM0"},  // no %d: the number is appended
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(nothing)");
        // Reset per case, so one case's loaded pattern cannot carry into the next.
        SetSerialDevicePattern("/dev/ttyS%d");
        if (c.stored) {
            TSettingsValue v = TSettingsValue::MakeString("Serial device pattern", c.stored);
            Load(&v);
        } else {
            Load(nullptr);
        }
        EXPECT_EQ(SerialDeviceName(c.port), c.device);
    }
}

TEST_F(SerialPattern, UnusableValuesAreRefusedNamingFileSettingAndValue) {
    const TSettingsValue values[] = {
        TSettingsValue::MakeInt32("Serial device pattern", 3),
        TSettingsValue::MakeString("Serial device pattern", ""),
        TSettingsValue::MakeString("Serial device pattern", "ttyS%d"),
        TSettingsValue::MakeString("Serial device pattern", "/dev/tty%d%d"),
    };
    // The refused values are an integer, an empty string, a name with no leading slash, and a
    // pattern with two %d.
    for (const TSettingsValue& v : values) {
        SCOPED_TRACE(v.Text);
        try {
            Load(&v);
            ADD_FAILURE() << "accepted";
        } catch (const ESettingsError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find("1-wire.conf"), std::string::npos) << what;
            EXPECT_NE(what.find("\"Serial device pattern\""), std::string::npos) << what;
            // Only a non-empty string value is expected to be quoted in the message.
            if (v.Type == TSettingsType::String && !v.Text.empty()) {
                EXPECT_NE(what.find(v.Text), std::string::npos) << what;
            }
        }
        // A refused value leaves the default in place, so port 1 still maps to /dev/ttyS0.
        EXPECT_EQ(SerialDeviceName(1), "/dev/ttyS0") << "a refused value changed the pattern";
    }
}

}  // namespace
}  // namespace vorlak
