/*
 * Checks the light client object: its defaults, the byte layout of its config and status sections
 * as hex, a save and load round trip, change notices on load, ResetStatus, a read-only instance,
 * and the TextBeforeEquals helper.
 */
#include "PanicAlarm/MonCommon.h"

#include <gtest/gtest.h>

#include "testutil/HexBytes.h"

#include "Foundation/CodePage.h"

namespace vorlak {
namespace {

using testutil::Hex;

TEST(LightClient, NewObjectDefaultsAndSections) {
    auto lc = TCustomSysObject::Create<TLightClient>();
    EXPECT_EQ(lc->TypeName(), "LightClient");
    EXPECT_EQ(lc->OwnerServiceID(), 8);
    EXPECT_EQ(lc->StatusFlags(), 1);
    EXPECT_TRUE(lc->Department().IsNull());
    EXPECT_EQ(lc->DisplayTypeName(), "Light client");
    TBufferProtocol config(64);
    lc->SaveConfig(config);
    // StationIdx 0, five True settings, PreventExit False, Null department (code only)
    EXPECT_EQ(Hex(config.View()), "00 00 00 00 01 01 01 01 01 00 01 00");
    TBufferProtocol status(64);
    lc->SaveStatus(status);
    // Status is the flag byte 1, then three empty strings as 4-byte lengths and a zero 8-byte
    // login time: 1 + 4 + 4 + 4 + 8 = 21 bytes.
    EXPECT_EQ(Hex(status.View()), "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(LightClient, SectionsCarryEveryField) {
    auto lc = TCustomSysObject::Create<TLightClient>();
    lc->SetStationIdx(258);
    lc->SetPopupOnAlarm(false);
    lc->SetPreventExit(true);
    lc->SetDepartment(Variant(int32_t(7)));
    lc->SetStatusFlags(TLightClient::lcEnabled | TLightClient::lcConnected);
    lc->SetStatusText(Ansi("Pavojus"));
    lc->SetPeerIP("10.0.0.5");
    lc->SetUserName("op");
    lc->SetLoginTime(1.5);
    TBufferProtocol config(64), status(64);
    lc->SaveConfig(config);
    lc->SaveStatus(status);
    // 258 is 0x102 little-endian; PopupOnAlarm false is the fourth of the five setting bytes; the
    // department is the 16-bit code 3 followed by the int32 7, where a Null one was the code 1
    // alone.
    EXPECT_EQ(Hex(config.View()), "02 01 00 00 01 01 01 00 01 01 03 00 07 00 00 00");
    // The two flags give 3; each string is a 4-byte length then its bytes; 1.5 is the
    // little-endian IEEE double 3FF8000000000000.
    EXPECT_EQ(Hex(status.View()),
              "03 "
              "07 00 00 00 50 61 76 6F 6A 75 73 "
              "08 00 00 00 31 30 2E 30 2E 30 2E 35 "
              "02 00 00 00 6F 70 "
              "00 00 00 00 00 00 F8 3F");

    auto copy = TCustomSysObject::Create<TLightClient>();
    // Saving left both positions at the end, so they are rewound before loading.
    config.SetPosition(0);
    status.SetPosition(0);
    copy->LoadConfig(config, config.GetSize());
    copy->LoadStatus(status, status.GetSize());
    EXPECT_EQ(copy->StationIdx(), 258);
    EXPECT_FALSE(copy->PopupOnAlarm());
    EXPECT_TRUE(copy->PreventExit());
    EXPECT_EQ(copy->Department(), Variant(int32_t(7)));
    EXPECT_EQ(copy->StatusText(), Ansi("Pavojus"));
    EXPECT_EQ(copy->PeerIP(), "10.0.0.5");
    EXPECT_EQ(copy->LoginTime(), 1.5);
}

TEST(LightClient, LoadNotifiesOnlyForDifferences) {
    auto lc = TCustomSysObject::Create<TLightClient>();
    int changes = 0;
    lc->AddChangeHandler([&](TCustomSysObject*, TObjectAction a) {
        if (a == oaChanged) ++changes;
    });
    TBufferProtocol same(64);
    lc->SaveConfig(same);
    same.SetPosition(0);
    lc->BeginUpdate();
    lc->LoadConfig(same, same.GetSize());
    lc->EndUpdate();
    // Loading the values the object already has raises no oaChanged.
    EXPECT_EQ(changes, 0);

    auto other = TCustomSysObject::Create<TLightClient>();
    other->SetStopScreensaver(false);
    TBufferProtocol differs(64);
    other->SaveConfig(differs);
    differs.SetPosition(0);
    lc->BeginUpdate();
    lc->LoadConfig(differs, differs.GetSize());
    lc->EndUpdate();
    // One differing setting gives exactly one oaChanged.
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(lc->StopScreensaver());
}

TEST(LightClient, ResetStatusKeepsLoginTime) {
    auto lc = TCustomSysObject::Create<TLightClient>();
    lc->SetStatusFlags(15);
    lc->SetUserName("x");
    lc->SetLoginTime(42.25);
    lc->ResetStatus();
    // ResetStatus returns the flags to the default 1 and clears the user name, while the login
    // time survives.
    EXPECT_EQ(lc->StatusFlags(), 1);
    EXPECT_EQ(lc->UserName(), "");
    EXPECT_EQ(lc->LoginTime(), 42.25);
}

TEST(LightClient, ReadOnlyRefusesConfigurationChange) {
    auto lc = TCustomSysObject::CreateReadOnly<TLightClient>();
    // The setter of a read-only object throws and leaves the value at its default.
    EXPECT_THROW(lc->SetStationIdx(3), EBugCheckError);
    EXPECT_EQ(lc->StationIdx(), 0);
}

TEST(TextBeforeEquals, Cases) {
    EXPECT_EQ(TextBeforeEquals("a=b=c"), "a");
    EXPECT_EQ(TextBeforeEquals("plain"), "plain");
    // Text is cut at the first '=', a string without one is returned whole, and a leading '='
    // gives empty text.
    EXPECT_EQ(TextBeforeEquals("=x"), "");
}

}  // namespace
}  // namespace vorlak
