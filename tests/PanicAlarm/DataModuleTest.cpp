// The panic alarm data module against a real database: the service
// configuration it publishes and the core command "Settings".
#include "PanicAlarm/DataModule.h"

#include <gtest/gtest.h>

#include "testutil/HexBytes.h"

#include "Database/DBUtils.h"
#include "testdb/TestDatabaseSuite.h"

namespace vorlak {
namespace {

using testutil::Hex;

// 46080.0845334028 as a little-endian Double
const char* const kBuildDateHex = "0E 65 7F B4 02 80 E6 40";

TEST(PanicAlarmConfig, WritesTheFieldsInOrder) {
    TPanicAlarmConfig c;
    c.DatabaseVersion = 42777.0;  // 2017-02-11
    c.AlarmPGMId = 3;
    // This -1 shows up below as FF FF FF FF, the little-endian two's complement form of a 4-byte
    // integer.
    c.DrawingAreaId = -1;
    c.Dynamic = true;
    c.ClientStopScreensaver = false;
    TBufferProtocol b(64);
    c.Write(b);
    // The expected 31 bytes are 8 + 8 + 4 + 4 + 1 + 6. The leading build-date Double is not one of
    // the fields set above, so Write adds it itself before DatabaseVersion.
    EXPECT_EQ(Hex(b.View()), std::string(kBuildDateHex) +
                                 " 00 00 00 00 20 E3 E4 40"  // 42777.0
                                 " 03 00 00 00"              // alarm PGM id
                                 " FF FF FF FF"              // drawing area id
                                 " 01"                       // dynamic
                                 " 01 01 00 01 01 00");      // client flags
}

// Each test gets a module connected to the suite's database, with the component 8 service
// properties cleared so that every read starts from the module's defaults.
class PanicAlarmModule : public testdb::DatabaseSuite {
protected:
    void SetUp() override {
        DatabaseSuite::SetUp();
        // The 'Database version' row is kept. It is the seeded version that the defaults test
        // still finds in the service config, after the build date.
        Db().Execute("DELETE FROM SYS_PROPERTIES WHERE COMPONENT = 8 AND VAR <> 'Database version'");
        service_.Name = "VorMon";
        service_.DisplayName = "Vorlak Panic Alarm service";
        service_.Description = "Vorlak system module for panic alarm monitoring";
        setup_ = std::make_unique<TSetup>(service_, "t");
        setup_->Init();
        module_ = std::make_unique<TDataModule1>(*setup_, service_, nullptr);
        // The connection string and credentials come from the suite's database, and lc_ctype sets
        // the connection's character set.
        module_->dbDatabase.DBName = Db().ConnectionString();
        module_->dbDatabase.ConnectParams = {"user_name=" + Db().User(), "password=" + Db().Password(),
                                             "lc_ctype=WIN1257"};
        // The connection is opened under DBLock, and TearDown closes it under the same lock.
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        module_->dbDatabase.Open();
    }
    void TearDown() override {
        {
            // The guard sits in its own block, so DBLock is released before the module is
            // destroyed.
            std::lock_guard<TDebugCriticalSection> g(DBLock);
            module_->dbDatabase.Close();
        }
        module_.reset();
    }
    // Runs "Settings" as the core would push it.
    void Settings(int32_t pgm, int32_t area, std::array<bool, 6> flags) {
        TVorCommand command;
        command.Name = "Settings";
        // The parameters are laid out as a leading Boolean, the PGM id, the area id and then the
        // six client flags, in the order HandleSettings reads them.
        command.Params.WriteBoolean(true);
        command.Params.WriteInteger(pgm);
        command.Params.WriteInteger(area);
        for (bool f : flags) command.Params.WriteBoolean(f);
        // This rewinds to the start; without it the handler would begin reading past everything
        // just written.
        command.Params.SetPosition(0);
        module_->HandleSettings(&command);
    }
    std::string Stored(const std::string& var, const char* column) {
        return Db().Scalar("SELECT " + std::string(column) + " FROM SYS_PROPERTIES WHERE COMPONENT = 8 AND VAR = '" + var + "'")
            .value_or("<none>");
    }

    TServiceHostConfig service_;
    std::unique_ptr<TSetup> setup_;
    std::unique_ptr<TDataModule1> module_;
};

TEST_F(PanicAlarmModule, ServiceConfigFromMissingRowsUsesDefaults) {
    auto so = TCustomSysObject::Create<TDefaultSysService>();
    module_->ServiceClientGetServiceConfig(so.get());
    // This id matches the COMPONENT = 8 that the fixture's queries use for this module's
    // properties.
    EXPECT_EQ(so->Id(), 8);
    EXPECT_EQ(so->Name(), "Vorlak Panic Alarm service");
    EXPECT_EQ(so->Description().AsString(), "Vorlak system module for panic alarm monitoring");
    EXPECT_EQ(so->BuildDate(), kPanicAlarmBuildDate);
    EXPECT_EQ(so->State(), ssConnected);
    EXPECT_EQ(so->StatusText(), "prisijungta");
    // The layout is the same as TPanicAlarmConfig::Write: two Doubles, two 4-byte ids, the mode
    // byte and six flag bytes, 31 bytes in all.
    EXPECT_EQ(Hex(so->ServiceConfig().View()), std::string(kBuildDateHex) +
                                                   " 00 00 00 00 20 E3 E4 40"  // seeded database version
                                                   " FF FF FF FF FF FF FF FF"  // ids -1, -1
                                                   " 00 01 01 01 01 01 00");   // static, default flags
}

// The command writes its values to SYS_PROPERTIES and then to the module's in-memory config, and a
// new service object built afterwards reads them back.
TEST_F(PanicAlarmModule, SettingsAreStoredThenApplied) {
    Settings(5, 12, {false, true, false, true, false, true});
    EXPECT_EQ(Stored("Alarm PGM ID", "VAL_INT"), "5");
    EXPECT_EQ(Stored("Clients drawing area id", "VAL_INT"), "12");
    EXPECT_EQ(Stored("Client auto startup", "VAL_BOOL"), "0");
    EXPECT_EQ(Stored("Client prevent exit", "VAL_BOOL"), "1");
    TPanicAlarmConfig c = module_->Config();
    EXPECT_EQ(c.AlarmPGMId, 5);
    EXPECT_EQ(c.DrawingAreaId, 12);
    EXPECT_FALSE(c.ClientAutoStartup);
    EXPECT_TRUE(c.ClientPreventExit);

    // a fresh service object now reads the stored values
    auto so = TCustomSysObject::Create<TDefaultSysService>();
    module_->ServiceClientGetServiceConfig(so.get());
    // substr(48) skips the two Doubles, 16 bytes at three characters each. What remains is PGM id
    // 5, area 12, the static-mode byte 00, and then the six flags in the order Settings pushed
    // them.
    EXPECT_EQ(Hex(so->ServiceConfig().View()).substr(48), "05 00 00 00 0C 00 00 00 00 00 01 00 01 00 01");
}

TEST_F(PanicAlarmModule, FailedStoreChangesNothing) {
    Settings(1, 2, {true, true, true, true, true, false});
    // The exception's text is what the catch below looks for, which shows that the server's own
    // message reaches the caller.
    Db().Execute("CREATE EXCEPTION E_REFUSED 'refused by test'");
    Db().Execute(
        "CREATE TRIGGER TR_REFUSE FOR SYS_PROPERTIES BEFORE INSERT OR UPDATE AS BEGIN "
        "IF (NEW.VAR = 'Client prevent exit') THEN EXCEPTION E_REFUSED; END");
    // ADD_FAILURE is used instead of FAIL so that the trigger and exception below are still
    // dropped when the write wrongly succeeds.
    try {
        Settings(7, 9, {false, false, false, false, false, true});
        ADD_FAILURE() << "the refused write was reported as success";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("refused by test"), std::string::npos) << e.what();
    }
    Db().Execute("DROP TRIGGER TR_REFUSE");
    Db().Execute("DROP EXCEPTION E_REFUSED");
    // neither the database nor the memory took any of the new values
    EXPECT_EQ(Stored("Alarm PGM ID", "VAL_INT"), "1");
    EXPECT_EQ(Stored("Client auto startup", "VAL_BOOL"), "1");
    TPanicAlarmConfig c = module_->Config();
    EXPECT_EQ(c.AlarmPGMId, 1);
    EXPECT_EQ(c.DrawingAreaId, 2);
    EXPECT_TRUE(c.ClientAutoStartup);
    EXPECT_FALSE(c.ClientPreventExit);
}

// The connection is cut under the service: the answer is the failing
// write's own error (the server's messages), not the error of the clean-up
// that follows it ("Database not connected").
TEST_F(PanicAlarmModule, LostConnectionAnswersWithTheWritesOwnError) {
    Settings(1, 2, {true, true, true, true, true, false});
    // as the service client does when a call finds the connection gone
    module_->dbDatabase.OnLostConnect = [](TDatabase& d, const EFBError&) { d.Close(); };
    // This cuts the module's connection from the server side, so the next write finds it gone.
    Db().DisconnectOthers();
    std::string message;
    try {
        Settings(7, 9, {false, false, false, false, false, true});
        ADD_FAILURE() << "a write on a cut connection was reported as success";
    } catch (const EFBError& e) {
        message = e.what();
        EXPECT_TRUE(e.IsLostConnection()) << message;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not the server's error: " << e.what();
    }
    // the settings statements are unnamed components: the server's text alone
    EXPECT_EQ(message, "connection shutdown");
    // The in-memory config also keeps the values from the first, successful Settings.
    EXPECT_EQ(module_->Config().AlarmPGMId, 1);
}

TEST_F(PanicAlarmModule, CommandInfoAsksForTheUserOfThreeCommands) {
    // The lowercase "settings" gets no info, so the match on command names is case-sensitive.
    for (const char* name : {"SetSysObject", "UpdateTrigger", "Settings", "settings", "Message"}) {
        TVorCommand c;
        c.Name = name;
        // Info is reset on each pass, so a nonzero value can only come from this call.
        TVorCommandInfo info = 0;
        module_->ServiceClientGetCommandInfo(&c, info);
        bool expected = std::string(name) == "SetSysObject" || std::string(name) == "UpdateTrigger" ||
                        std::string(name) == "Settings";
        EXPECT_EQ(info != 0, expected) << name;
    }
}

}  // namespace
}  // namespace vorlak
