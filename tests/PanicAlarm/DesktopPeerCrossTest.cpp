// The service checked by the simulated desktop client, whose line and stream
// codec and PE image generator were written apart from the service: a whole
// session decoded by it, and the version reader over its images.
#include <gtest/gtest.h>

#include "DesktopClient.h"
#include "DesktopFixture.h"
#include "PeImage.h"
#include "PanicAlarm/FileVersion.h"

namespace vorlak::desktoptest {
namespace {

namespace dp = desktoppeer;

// The version reader must accept the generated version block, reject images without one, with
// another resource, with a looping directory or with an oversized block, and never misread a cut
// image.
TEST(PeerImages, VersionReaderAgreesWithTheIndependentGenerator) {
    TFileVersion v;
    ASSERT_TRUE(ParseFileVersion(dp::PeImageWithVersion({4, 11, 2, 300}), v));
    EXPECT_EQ(v.Major, 4);
    EXPECT_EQ(v.Minor, 11);
    EXPECT_EQ(v.Release, 2);
    EXPECT_EQ(v.Build, 300);
    EXPECT_FALSE(ParseFileVersion(dp::PeImageWithoutVersion(), v));
    EXPECT_FALSE(ParseFileVersion(dp::PeImageWithOtherResource(), v));
    EXPECT_FALSE(ParseFileVersion(dp::PeImageWithLoopingDirectory(), v));
    EXPECT_FALSE(ParseFileVersion(dp::PeImageWithOversizedVersionBlock({1, 0, 0, 0}), v));
    std::string whole = dp::PeImageWithVersion({1, 2, 3, 4});
    // Cuts are tried every 7 bytes, from an empty image up to nearly the whole one.
    for (size_t n = 0; n < whole.size(); n += 7) {
        std::string cut = dp::PeImageTruncated({1, 2, 3, 4}, n);
        TFileVersion w;
        if (ParseFileVersion(cut, w)) {  // a cut after the version block may still hold it
            EXPECT_EQ(w.Major, 1) << n;
        }
    }
}

class PeerSession : public DesktopService {};

TEST_F(PeerSession, AStationsSessionAsTheSimulatedClientSeesIt) {
    dp::WriteFileBytes(programPath_, dp::PeImageWithVersion({6, 3, 0, 1}));
    TCoreObjects o;
    o.Station(100, 12, true, Variant(int32_t(50)));
    o.Department(50, {100, 300});
    o.Zone(300);
    o.Zone(301);
    o.Paradox(true);
    StartService(o);

    dp::DesktopClient c;
    c.Connect("127.0.0.1", port_);
    dp::LoginResult login = c.Login("12", "op_1");
    ASSERT_TRUE(login.ok) << login.ErrorText();
    EXPECT_EQ(login.greeting.major, 6);
    EXPECT_EQ(login.greeting.minor, 3);

    dp::Settings settings = dp::ParseSettings(c.GetSettings().reply);
    EXPECT_EQ(dp::SettingValue(settings, "Clients mode"), "Static");
    EXPECT_EQ(dp::SettingValue(settings, "Station ID"), "12");
    EXPECT_EQ(dp::SettingValue(settings, "Prevent exit"), "0");

    // Its own login put the station online: a 207 with the station's status.
    dp::Answer a = c.Poll();
    ASSERT_EQ(a.reply.code, 207);
    dp::ObjectRef ref = dp::ParseObjectRef(a.reply.First());
    EXPECT_EQ(ref.id, 100);
    EXPECT_EQ(ref.typeName, "LightClient");
    ASSERT_TRUE(a.stream);
    dp::StationStatus st = dp::DecodeStationStatus(*a.stream);
    EXPECT_EQ(st.flags, 3);
    EXPECT_EQ(st.userName, "op_1");
    EXPECT_EQ(st.peerIp, "127.0.0.1");

    dp::Answer clients = c.GetClients();
    ASSERT_TRUE(clients.stream);
    dp::ClientsList list = dp::DecodeClientsList(*clients.stream);
    EXPECT_EQ(list.ownStationId, 100);
    std::vector<int32_t> ids;
    for (auto& obj : list.objects) {
        ids.push_back(obj.id);
        dp::ObjectForm form = dp::DecodeObjectForm(obj.body);
        EXPECT_EQ(form.id, obj.id);
        if (obj.id == 100) {
            EXPECT_EQ(dp::DecodeStationConfig(form.config).department, 50);
        }
    }
    std::sort(ids.begin(), ids.end());
    // The list holds the Paradox service, the client's own station 100 and zone 300 of department
    // 50, but not zone 301.
    EXPECT_EQ(ids, (std::vector<int32_t>{4, 100, 300}));

    dp::Answer up = c.Upgrade();
    ASSERT_TRUE(up.stream);
    EXPECT_TRUE(*up.stream == dp::PeImageWithVersion({6, 3, 0, 1}));

    dp::Answer bg = c.GetBackground();
    ASSERT_TRUE(bg.stream);
    // No Area object was handed out in this session, and the background stream comes back empty.
    EXPECT_TRUE(bg.stream->empty());

    // The long wait, ended by a queued text message.
    dp::Answer idle = c.Poll();
    EXPECT_EQ(idle.reply.code, 200);
    // The Poll's 200 left the client in the long wait, which the queued message then ends with a
    // 208.
    EXPECT_TRUE(c.WaitingForEvent());
    module_->QueueClientMessage(cmTextMessage, "two\r\nlines", nullptr);
    auto ev = c.WaitForEvent(5000);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->reply.code, 208);
    dp::Answer msg = c.Poll();
    EXPECT_EQ(msg.reply.code, 206);
    // The line break inside the message survives the 206 reply unchanged.
    EXPECT_EQ(msg.reply.Text(), "two\r\nlines");
    EXPECT_EQ(c.Quit().reply.code, 200);
}

}  // namespace
}  // namespace vorlak::desktoptest
