// The panic alarm data module running in this process against the simulated
// core and a fresh database, with its desktop-client server on a free port:
// the fixture of the desktop-client tests. Times the tests need short
// (core reconnect, stop wait, idle kick, write time-out) are set on the module;
// the login's wait for the client is long, as test clients may be slow.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "CorePeer.h"
#include "CoreFrames.h"
#include "DesktopTestClient.h"
#include "Foundation/CoreCommon.h"
#include "PanicAlarm/DataModule.h"
#include "PeImageBuilder.h"
#include "testdb/TestDatabaseSuite.h"
#include "testutil/SetupDatabase.h"

namespace vorlak::desktoptest {

// Object forms the simulated core hands out at login, made with the model's
// own classes (the service's replies are checked against hand-written bytes).
struct TCoreObjects {
    int32_t count = 0;
    std::string actions;

    template <class T>
    void Add(TSysObjectPtr<T>& o) {
        TBufferProtocol b(128);
        TSysObjectList::ObjectSaveToBuffer(o.get(), olaAdded, b);
        actions += b.Bytes();
        ++count;
    }
    void Station(int32_t id, int32_t idx, bool enabled = true, Variant department = Variant::Null()) {
        auto s = TCustomSysObject::Create<TLightClient>();
        s->SetId(id);
        s->SetName("Station " + std::to_string(idx));
        s->SetStationIdx(idx);
        s->SetEnabled(enabled);
        s->SetDepartment(department);
        Add(s);
    }
    void Area(int32_t id, int32_t drawingVersion) {
        auto a = TCustomSysObject::Create<TArea>();
        a->SetId(id);
        a->SetName("Area " + std::to_string(id));
        a->SetOwnerServiceID(0);
        a->SetDrawingVersion(drawingVersion);
        Add(a);
    }
    void Department(int32_t id, std::vector<int32_t> members) {
        auto d = TCustomSysObject::Create<TDepartment>();
        d->SetId(id);
        d->SetName("Department " + std::to_string(id));
        d->SetOwnerServiceID(0);
        for (int32_t m : members) d->AddMember(m, true);
        Add(d);
    }
    void Zone(int32_t id) {
        auto z = TCustomSysObject::Create<TGeneralSysObject>();
        z->SetId(id);
        z->SetName("Zone " + std::to_string(id));
        z->SetTypeName("Zone");
        z->SetOwnerServiceID(4);
        Add(z);
    }
    // Another service's own object (its id is its service number).
    void Service(int32_t id, const std::string& name) {
        auto p = TCustomSysObject::Create<TSysService>();
        p->SetId(id);
        p->SetName(name);
        p->SetOwnerServiceID(uint8_t(id));
        p->SetOnline(true);
        Add(p);
    }
    void Paradox(bool online) {
        auto p = TCustomSysObject::Create<TSysService>();
        p->SetId(4);
        p->SetName("Paradox");
        p->SetOwnerServiceID(4);
        p->SetOnline(online);
        Add(p);
    }
    // The reply of GetSysObjects: the own service object 8 and these objects.
    std::string Reply() const {
        std::string own = corepeer::CoreServiceObjectList(8);  // [Int32 1][action]
        TBufferProtocol b(64);
        b.WriteInteger(count + 1);
        return b.Bytes() + own.substr(4) + actions;
    }
};

class DesktopService : public testdb::DatabaseSuite {
protected:
    void SetUp() override {
        DatabaseSuite::SetUp();
        char tmpl[] = "/tmp/vorlak-desktopXXXXXX";
        dir_ = mkdtemp(tmpl);
        programPath_ = dir_ + "/Klaxara.exe";
        std::ofstream(programPath_, std::ios::binary) << petest::MakePeImage(2, 5, 0, 17);
        corepeer::LoginPolicy login;
        login.ini = "[General]\r\nName = test core\r\n";
        peer_.SetLogin(login);
    }
    void TearDown() override {
        StopService();
        peer_.Stop();
        std::filesystem::remove_all(dir_);
    }

    // Starts the module (Static or Dynamic) with the core's objects and waits until it serves clients.
    void StartService(const TCoreObjects& objects, bool dynamic = false) {
        peer_.SetObjects(objects.Reply());
        if (!peerStarted_) peer_.Start();
        peerStarted_ = true;
        service_.Name = "VorMon";
        service_.DisplayName = "Vorlak Panic Alarm service";
        service_.Description = "Vorlak system module for panic alarm monitoring";
        setup_ = std::make_unique<TSetup>(service_, "t");
        setup_->Init();
        setup_->ClientsPort = 0;
        setup_->ClientsMode = dynamic ? 1 : 0;
        setup_->CoreAddress = "127.0.0.1";
        setup_->CorePort = peer_.Port();
        testutil::UseTestDatabase(*setup_, Db());
        module_ = std::make_unique<TDataModule1>(*setup_, service_, nullptr);
        module_->ServiceClient.ConnectRetry = 200;
        module_->ServiceClient.CoreTimings.LostDelayBase = 40;
        module_->ServiceClient.CoreTimings.LostDelayStep = 1;
        // a failed attempt is tried again soon, not after the 10 s of service
        module_->ServiceClient.CoreTimings.RetryShort = 200;
        module_->ClientProgramPath = programPath_;
        // A test's client may be slow to send its login lines on a loaded
        // machine; the tests of the login time-out set the service's own.
        module_->LoginReadTimeoutMs = 30000;
        module_->ServiceClient.OnSvcLogWarning = [this](const std::string& t) {
            std::lock_guard<std::mutex> g(logMutex_);
            warnings_.push_back(t);
        };
        module_->ServiceClient.OnSvcLogError = [this](const std::string& t) {
            std::lock_guard<std::mutex> g(logMutex_);
            errors_.push_back(t);
        };
        if (beforeRun_) beforeRun_(*module_);
        runner_ = std::thread([this] {
            try {
                module_->RunService();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "RunService: " << e.what();
            }
        });
        ASSERT_TRUE(WaitFor([&] { return module_->Server.Active() && module_->ServiceClient.AcceptingCommands; }, 20000))
            << "the service did not go online";
        port_ = module_->Server.BoundPort();
    }
    void StopService() {
        if (!module_) return;
        module_->ServiceClient.Stop();
        if (runner_.joinable()) runner_.join();
        module_.reset();
    }

    static bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pred();
    }

    // A client logged in with this id and name (asserts success).
    std::unique_ptr<TDesktopClient> LoggedIn(const std::string& id, const std::string& name = "op_1") {
        auto c = std::make_unique<TDesktopClient>();
        EXPECT_TRUE(c->Connect(port_));
        auto lines = c->Login(id, name);
        EXPECT_TRUE(c->LoggedIn(lines)) << (lines.empty() ? "<nothing>" : lines.back());
        return c;
    }
    // Client 12 logged in and shown the alarm "Fire", its first Poll answered
    // "201 Fire"; ctx is its connection on the server.
    std::unique_ptr<TDesktopClient> LoggedInShowingFire(std::shared_ptr<TContextLightClient>& ctx) {
        auto c = LoggedIn("12");
        ctx = Context("12");
        EXPECT_TRUE(ctx);
        if (!ctx) return c;
        {
            TSysObjectList* list = module_->ServiceClient.ObjectList();
            std::lock_guard<TDebugCriticalSection> g(list->ListLock());
            ctx->SetAlarmText("Fire");
            ctx->SetAlarmShown(true);
        }
        Drain("12");
        EXPECT_TRUE(c->SendLine("Poll"));
        EXPECT_EQ(c->ReadReply(), (std::vector<std::string>{"201 Fire"}));
        return c;
    }
    // The reply to a Poll sent now, past the station statuses ("207" and its
    // section) queued before it: each is read and polled past. Empty when the
    // connection gave out.
    static std::vector<std::string> PollPastStatuses(TDesktopClient& c) {
        if (!c.SendLine("Poll")) return {};
        std::vector<std::string> r = c.ReadReply();
        while (!r.empty() && r[0].rfind("207 ", 0) == 0) {
            std::string section;
            if (!c.ReadStream(section) || !c.SendLine("Poll")) return {};
            r = c.ReadReply();
        }
        return r;
    }
    // The server's state of the connection with this client id.
    std::shared_ptr<TContextLightClient> Context(const std::string& clientId) {
        std::shared_ptr<TContextLightClient> found;
        WaitFor([&] {
            for (auto& ctx : module_->Server.Contexts()) {
                auto c = std::static_pointer_cast<TContextLightClient>(ctx);
                if (c->LoggedIn() && c->State().ClientID == clientId) found = c;
            }
            return found != nullptr;
        });
        return found;
    }
    // Drops what is queued for the (idle) client with this id: the status
    // changes its own and other logins queued.
    void Drain(const std::string& clientId) {
        auto c = Context(clientId);
        ASSERT_TRUE(c) << clientId;
        TClientMessage m;
        while (c->TakeMessage(m)) {
        }
    }
    // The station with this id under the object-list lock, as fn sees it.
    template <class F>
    void WithStation(int32_t id, F fn) {
        TSysObjectList* list = module_->ServiceClient.ObjectList();
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        TCustomSysObject* o = nullptr;
        fn(list->FindById(id, o) ? dynamic_cast<TServerLightClient*>(o) : nullptr);
    }
    // Pushes a command and waits for the service's answer to it.
    corepeer::CommandResult Push(const std::string& name, const std::string& params, int64_t user = 7) {
        size_t before = peer_.Returns().size();
        EXPECT_TRUE(peer_.PushCommand(0, user, name, params));
        EXPECT_TRUE(peer_.WaitFor([&] { return peer_.Returns().size() > before; }, 10000)) << name;
        auto r = peer_.Returns();
        return r.size() > before ? r[before].result : corepeer::CommandResult{};
    }
    size_t LogRows(const std::string& where) { return Db().Query("SELECT ID FROM LOG WHERE " + where).size(); }
    // Messages queued for the connection with this client id, taken out.
    std::vector<TClientMessage> Taken(const std::string& clientId) {
        std::vector<TClientMessage> out;
        auto c = Context(clientId);
        TClientMessage m;
        while (c && c->TakeMessage(m)) out.push_back(m);
        return out;
    }
    static size_t Count(const std::vector<TClientMessage>& ms, uint8_t code, const std::string& payload) {
        size_t n = 0;
        for (auto& m : ms) n += m.Code == code && m.Payload == payload;
        return n;
    }
    std::vector<std::string> Errors() {
        std::lock_guard<std::mutex> g(logMutex_);
        return errors_;
    }
    std::vector<std::string> Warnings() {
        std::lock_guard<std::mutex> g(logMutex_);
        return warnings_;
    }

    std::string dir_, programPath_;
    corepeer::TCorePeer peer_;
    TServiceHostConfig service_;
    std::unique_ptr<TSetup> setup_;
    std::unique_ptr<TDataModule1> module_;
    // Called with the new module before its service thread starts (a test's own timings and hooks).
    std::function<void(TDataModule1&)> beforeRun_;
    std::thread runner_;
    uint16_t port_ = 0;
    bool peerStarted_ = false;
    std::mutex logMutex_;
    std::vector<std::string> warnings_;
    std::vector<std::string> errors_;
};

}  // namespace vorlak::desktoptest
