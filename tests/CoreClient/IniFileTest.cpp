/*
 * Checks how TIniFile turns text into named sections of trimmed lines. A table of cases is fed to
 * LoadFromText and compared as ordered (name, lines) pairs. Separate tests cover a NUL inside the
 * text, a stream load that replaces earlier content, and saving with CrLf line endings. The last
 * test covers AddSection inserting at an index or returning an existing section, matching names
 * without regard to case.
 */
#include "CoreClient/IniFile.h"

#include <gtest/gtest.h>

namespace vorlak {
namespace {

using Lines = std::vector<std::string>;

struct IniCase {
    const char* name;
    const char* text;
    std::vector<std::pair<std::string, Lines>> expected;
};

class IniParse : public ::testing::TestWithParam<IniCase> {};

// Copying each section into plain pairs lets one vector comparison check the order of sections,
// the order of lines and every line's exact text.
TEST_P(IniParse, GivesSectionsOfTrimmedLines) {
    TIniFile ini;
    ini.LoadFromText(GetParam().text);
    std::vector<std::pair<std::string, Lines>> got;
    for (auto& s : ini.Sections()) got.emplace_back(s.Name, s.Lines);
    EXPECT_EQ(got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IniParse,
    ::testing::Values(
        IniCase{"Empty", "", {}},
        IniCase{"LinesBeforeFirstSectionBlankAndCommentsDropped",
                "orphan=1\r\n\r\n[A]\r\n; note\r\n  \r\nk=v\r\n",
                {{"A", {"k=v"}}}},
        IniCase{"HeaderWithBlanksEverywhere", "   [  Main  ]   \nx = 1\n", {{"Main", {"x=1"}}}},
        IniCase{"HeaderFollowedByCommentIsALine", "[A]\n[B] ; c\n", {{"A", {"[B] ; c"}}}},
        IniCase{"HeaderWithCommentAndNoSectionIsSkipped", "[B] ; c\n[A]\n", {{"A", {}}}},
        IniCase{"SplitAtFirstEquals", "[A]\nkey  =  a = b  \n", {{"A", {"key=a = b"}}}},
        IniCase{"SectionNamesIgnoreCaseAndContinue", "[Net]\na=1\n[Other]\nz\n[NET]\nb=2\n",
                {{"Net", {"a=1", "b=2"}}, {"Other", {"z"}}}},
        IniCase{"DuplicateKeysKeptInOrder", "[A]\nk=1\nk=2\n", {{"A", {"k=1", "k=2"}}}},
        IniCase{"LineEndingsCrLfCrLf", "[A]\ra=1\nb=2\r\nc=3", {{"A", {"a=1", "b=2", "c=3"}}}},
        IniCase{"ControlCharsTrimmed", "[A]\n\tkey=\tv\x01\n", {{"A", {"key=v"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniFile, NulInsideTextEndsIt) {
    TIniFile ini;
    // The length 13 takes in the NUL after "a=1" and the "\nb=2" after it, so "b=2" must not come
    // out as a line.
    ini.LoadFromText(std::string_view("[A]\na=1\0\nb=2", 13));
    ASSERT_EQ(ini.Sections().size(), 1u);
    EXPECT_EQ(ini.Sections()[0].Lines, Lines({"a=1"}));
}

TEST(IniFile, LoadFromStreamRefillsAndSaveWritesCrLfLines) {
    TVorlakMemoryStream in;
    std::string text = "[General]\r\nName = Core \r\n[Empty]\r\n";
    in.Write(text.data(), int32_t(text.size()));
    in.SetPosition(0);
    TIniFile ini;
    // The [Old] section loaded here is absent from the saved text, so LoadFromStream replaces what
    // was there instead of adding to it.
    ini.LoadFromText("[Old]\nx=1\n");
    ini.LoadFromStream(in);
    TVorlakMemoryStream out;
    // The leading "#" stays in front of the saved text, so SaveToStream writes at the stream's
    // current position.
    out.Write("#", 1);
    ini.SaveToStream(out);
    EXPECT_EQ(out.ToString(), "#[General]\r\nName=Core\r\n\r\n[Empty]\r\n\r\n");
}

TEST(IniFile, AddSectionInsertsAtIndexOrReturnsExisting) {
    TIniFile ini;
    ini.AddSection("B");
    ini.AddSection("A", 0).push_back("x");
    // "a" finds the section named "A" and returns its lines, so "y" joins "x" and no third section
    // is made.
    ini.AddSection("a").push_back("y");
    ASSERT_EQ(ini.Sections().size(), 2u);
    EXPECT_EQ(ini.Sections()[0].Name, "A");
    EXPECT_EQ(ini.Sections()[0].Lines, Lines({"x", "y"}));
    EXPECT_FALSE(ini.GetCaseSensitive());
}

}  // namespace
}  // namespace vorlak
