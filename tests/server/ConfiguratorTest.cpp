/*
 * Checks how the configurator reads, creates, replaces and protects its two files. They are
 * treated differently: an unusable global file is left alone and raises an exception, while an
 * unusable project file is moved aside and replaced by an empty network. The fixture gives each
 * test its own folder, and make() builds a new configurator on the same paths, which shows what
 * really reached the disk. Saves are compared byte for byte with the indented JSON text, and
 * ProjectText is checked against the same text through a chain of edits.
 */
#include "server/Configurator.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Messages.h"
#include "model/PrettyPrint.h"
#include "model/ProjectTree.h"
#include "server/ProjectText.h"
#include "tests/model/ProjectFixture.h"

namespace fs = std::filesystem;
using QuorvaneServer::Configurator;

namespace {

// Compared byte for byte, so the indentation and the spaces around the colons count.
const char* kDefaultGlobalFile =
    "{\n"
    "    \"children\" : {\n"
    "        \"webServerThread\" : {\n"
    "            \"self\" : {\n"
    "                \"ipAddress\" : \"0.0.0.0\",\n"
    "                \"portHTTPS\" : 443,\n"
    "                \"portHTTP\" : 80,\n"
    "                \"tlsCertPath\" : \"./TLS/cert.pem\",\n"
    "                \"tlsKeyPath\" : \"./TLS/key.pem\"\n"
    "            }\n"
    "        }\n"
    "    }\n"
    "}\n";

// An empty list is written with a blank line between its brackets, and the comparisons depend on
// that.
const char* kEmptyProjectFile =
    "{\n"
    "    \"children\" : {\n"
    "        \"mbusSlaveThreadList\" : {\n"
    "            \"children\" : {\n"
    "                \"mbusSlaveThreadList\" : [\n"
    "\n"
    "                ]\n"
    "            }\n"
    "        }\n"
    "    }\n"
    "}\n";

// Reads in binary mode so that line endings are compared as they are. A file that cannot be opened
// gives an empty text.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

void writeFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the whole text is in the file
    // before the function returns.
    std::ofstream(path, std::ios::binary) << text;
}

// Wraps the text of the inner object in the levels that the global file needs around it; the text
// is not checked, so broken JSON can be passed in too.
std::string globalFile(const std::string& self)
{
    return R"({"children":{"webServerThread":{"self":)" + self + "}}}";
}

// Each test works in a fresh folder of its own below the test's working folder.
class ConfiguratorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test's name is part of the folder's, which keeps tests that run at the same time
        // apart.
        root = fs::current_path() / ("configurator-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an aborted earlier run may have left behind.
        fs::remove_all(root);
        fs::create_directories(root);
        globalPath = root / "Config" / "global.qvglb";
        projectPath = root / "Config" / "project.qvprj";
    }
    void TearDown() override { fs::remove_all(root); }

    std::unique_ptr<Configurator> make() { return QuorvaneServer::makeConfigurator(globalPath, projectPath); }

    // Appends to the file name itself, as in project.qvprj.bad; the slash operator would make a
    // folder level of it.
    static fs::path bad(fs::path path) { return path += ".bad"; }

    fs::path root, globalPath, projectPath;
};

}  // namespace

TEST_F(ConfiguratorTest, MissingGlobalFileGivesDefaultsAndIsWritten)
{
    // The folder "Config" does not exist yet either.
    EXPECT_EQ(make()->getWebServerSettings(), Configurator::defaultWebServerSettings());
    EXPECT_EQ(readFile(globalPath), kDefaultGlobalFile);
    EXPECT_FALSE(fs::exists(bad(globalPath)));
    // The temporary file of the write must be gone once the real one is in place.
    EXPECT_FALSE(fs::exists(root / "Config" / "global.qvglb.tmp"));
}

TEST_F(ConfiguratorTest, UnusableGlobalFileIsLeftAsItIsAndStopsTheStart)
{
    const std::string self =
        R"({"ipAddress":"1.2.3.4","portHTTPS":8443,"portHTTP":8080,"tlsCertPath":"c.pem","tlsKeyPath":"k.pem"})";
    struct Case {
        std::string text;
        int code;
        std::string reason;  // a part of the text that says why
    };
    const std::vector<Case> unusable = {
        {"", 46, sdkMessages[46]},
        {"not json", 45, "(line 1: "},
        {"{\"children\":", 46, sdkMessages[46]},
        {"[]", 86, sdkMessages[86]},
        {R"({"children":[]})", 86, sdkMessages[86]},
        {R"({"webServerThread":{"self":)" + self + "}}", 86, sdkMessages[86]},
        {globalFile(R"({"ipAddress":"1.2.3.4","portHTTPS":70000,"portHTTP":80,"tlsCertPath":"c","tlsKeyPath":"k"})"), 86, sdkMessages[86]},
        {globalFile(R"({"ipAddress":"1.2.3.4","portHTTPS":443,"portHTTP":80,"tlsCertPath":"c"})"), 86, sdkMessages[86]},
        {globalFile(R"({"ipAddress":"1.2.3.4","portHTTPS":"443","portHTTP":80,"tlsCertPath":"c","tlsKeyPath":"k"})"), 86, sdkMessages[86]},
        // A number split over two lines is two tokens, not one.
        {globalFile(R"({"ipAddress":"1.2.3.4","portHTTPS":4)" "\n" R"(43,"portHTTP":80,"tlsCertPath":"c","tlsKeyPath":"k"})"), 45, "(line 2: "},
        {globalFile(self) + " trailing", 45, "(line 1: "},
        // The typo of a hand-edited file: a trailing comma on the fourth line.
        {"{\"children\": {\"webServerThread\": {\"self\": {\n\"ipAddress\": \"127.0.0.1\", \"portHTTPS\": 8443,\n"
         "\"portHTTP\": 8080, \"tlsCertPath\": \"c.pem\",\n\"tlsKeyPath\": \"k.pem\",\n}}}}\n", 45, "(line 5: "},
    };
    for (const Case& c : unusable) {
        writeFile(globalPath, c.text);
        try {
            make()->getWebServerSettings();
            // Records the failure and goes on, so the remaining cases are still tried.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const Configurator::Exception& e) {
            EXPECT_EQ(e.code, c.code) << c.text;
            const std::string what = e.what();
            // Position 0 means that the message starts with the absolute path, which a user can
            // find whatever the working folder was.
            EXPECT_EQ(what.find("\"" + fs::absolute(globalPath).lexically_normal().string() + "\" cannot be used: "), 0u)
                << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
            // The message has to fit on one line, also when the file's text has several.
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
        // The user's file keeps its exact text and no copy is made, so a typo can be corrected in
        // place.
        EXPECT_EQ(readFile(globalPath), c.text);
        EXPECT_FALSE(fs::exists(bad(globalPath)));
    }

    // A folder in its place cannot be opened as a file.
    fs::remove(globalPath);
    fs::create_directories(globalPath);
    try {
        make()->getWebServerSettings();
        ADD_FAILURE() << "a folder was accepted";
    } catch (const Configurator::Exception& e) {
        EXPECT_EQ(e.code, 87);
        EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
    }
    // The folder too is left where it was.
    EXPECT_TRUE(fs::is_directory(globalPath));
}

TEST_F(ConfiguratorTest, UsableGlobalFileIsReadAndLeftUnchanged)
{
    // The first text has a port written as 8443.0 and an unknown key; the second has Windows line
    // ends, other key order and extra members at several levels. Both must give the same settings.
    const std::vector<std::string> usable = {
        globalFile(R"({"ipAddress":"1.2.3.4","portHTTPS":8443.0,"portHTTP":8080,"tlsCertPath":"c.pem","tlsKeyPath":"k.pem","x":1})"),
        "{\r\n \"extra\": [1, 2],\r\n \"children\": {\"webServerThread\": {\"more\": {},\r\n"
        " \"self\": {\"tlsKeyPath\": \"k.pem\", \"tlsCertPath\": \"c.pem\", \"portHTTP\": 8080,\r\n"
        " \"portHTTPS\": 8443, \"ipAddress\": \"1.2.3.4\"}}}}\r\n",
    };
    for (const std::string& text : usable) {
        writeFile(globalPath, text);
        const auto settings = make()->getWebServerSettings();
        EXPECT_EQ(settings, (Common::JSONObject::WebServerSettings{"1.2.3.4", 8443, 8080, "c.pem", "k.pem"})) << text;
        // Reading must not rewrite the file in the program's own layout, which would lose the
        // extra members.
        EXPECT_EQ(readFile(globalPath), text);
        EXPECT_FALSE(fs::exists(bad(globalPath)));
    }
}

TEST_F(ConfiguratorTest, MissingOrUnusableProjectGivesAnEmptyNetwork)
{
    auto configurator = make();
    EXPECT_TRUE(configurator->getNetworkConfig().empty());
    EXPECT_EQ(readFile(projectPath), kEmptyProjectFile);
    EXPECT_FALSE(fs::exists(bad(projectPath)));

    // One invalid tag drops the whole network, but the file is kept.
    std::string text = readFile(projectPath);
    {
        auto network = qvtest::networkWithEverything();
        // Saving a full network first gives a valid file in which a single value can then be
        // spoiled.
        configurator->saveNetworkConfig(network);
        text = readFile(projectPath);
        const auto at = text.find("\"dataType\" : 4");
        ASSERT_NE(at, std::string::npos);
        // The 14 characters of the match are replaced: ten for the quoted key, three for the colon
        // and its spaces, one for the digit.
        text.replace(at, 14, "\"dataType\" : 11");
    }
    // In turn a bad value in a complete file, an empty file, valid JSON without the expected list,
    // and text that is cut off.
    for (const std::string& unusable : {text, std::string(), std::string("{\"children\" : {}}"), std::string("{")}) {
        writeFile(projectPath, unusable);
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(make()->getNetworkConfig().empty());
        const std::string said = ::testing::internal::GetCapturedStderr();
        // The unusable file was replaced at once by an empty project, not at the next save.
        EXPECT_EQ(readFile(projectPath), kEmptyProjectFile);
        // Each round finds the copy of the round before and must overwrite it.
        EXPECT_EQ(readFile(bad(projectPath)), unusable);
        // One line that names the file and where it was kept.
        const std::string whole = fs::absolute(projectPath).lexically_normal().string();
        EXPECT_EQ(said.find("QuorvaneServer: \"" + whole + "\" cannot be used: "), 0u) << said;
        EXPECT_NE(said.find("It is kept as \"" + whole + ".bad\"; the network starts empty.\n"), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
}

TEST_F(ConfiguratorTest, SavedNetworkReadsBackWholeAndFileIsReplaced)
{
    auto configurator = make();
    const auto network = qvtest::networkWithEverything();
    configurator->saveNetworkConfig(network);
    const std::string saved = readFile(projectPath);
    // Read once through the configurator that saved and once through a new one, which can know the
    // network only from the file.
    EXPECT_EQ(configurator->getNetworkConfig(), network);
    EXPECT_EQ(make()->getNetworkConfig(), network);
    // Loading a usable project does not write it again.
    EXPECT_EQ(readFile(projectPath), saved);
    // The file holds exactly the indented tree.
    std::ostringstream expected;
    Common::JSONObject::prettyPrint(expected, QuorvaneServer::writeProjectJson(network));
    EXPECT_EQ(saved, expected.str());

    // A shorter network leaves no trace of the longer file.
    configurator->saveNetworkConfig({});
    EXPECT_EQ(readFile(projectPath), kEmptyProjectFile);
    EXPECT_TRUE(configurator->getNetworkConfig().empty());
    EXPECT_FALSE(fs::exists(root / "Config" / "project.qvprj.tmp"));
    EXPECT_FALSE(fs::exists(bad(projectPath)));
}

// A save writes anew only the threads that changed; whatever the change, the text is the whole
// tree's indented text, byte for byte.
TEST(ProjectText, EverySuccessiveNetworkGetsTheWholeTreesText)
{
    const auto everything = qvtest::networkWithEverything();
    // The edits below reach up to index 3, so a shorter list would be read out of bounds.
    ASSERT_GE(everything.size(), 4u);
    auto renamed = everything;
    // The second thread has to hold this type, or std::get throws.
    std::get<Mbus::Slave::Device::Config>(renamed[1].item).name = "renamed";
    auto withoutOne = renamed;
    withoutOne.erase(withoutOne.begin() + 2);
    auto appended = withoutOne;
    // Adds a thread equal to the one at the front, so that equal entries occur twice in one list.
    appended.push_back(everything[0]);
    auto insertedFirst = appended;
    insertedFirst.insert(insertedFirst.begin(), everything[3]);
    auto swapped = insertedFirst;
    std::swap(swapped.front(), swapped.back());
    auto twoGone = swapped;
    // Removes the entries at 1 and 2. Starting from four threads, the lists have 4, 3, 4, 5, 5 and
    // 3 entries from the renamed one to this one.
    twoGone.erase(twoGone.begin() + 1, twoGone.begin() + 3);

    // One object for all steps, so that whatever it keeps from one build is met by the next
    // network.
    QuorvaneServer::ProjectText text;
    // The order matters, since each list is a small edit of the one before. The repeat tests no
    // change at all, and the empty network followed by the full one tests that nothing outdated is
    // reused.
    const std::vector<std::pair<const char*, Mbus::Slave::Thread::ConfigList>> steps = {
        {"first", everything}, {"again", everything},       {"one renamed", renamed},
        {"one removed", withoutOne}, {"one appended", appended}, {"one inserted first", insertedFirst},
        {"first and last swapped", swapped}, {"two removed", twoGone}, {"empty", {}}, {"whole again", everything},
    };
    for (const auto& [what, threads] : steps)
        EXPECT_EQ(text.build(threads), Common::JSONObject::prettyText(QuorvaneServer::writeProjectJson(threads))) << what;
}

TEST_F(ConfiguratorTest, FailedSaveKeepsThePreviousFile)
{
    auto configurator = make();
    const auto network = qvtest::networkWithEverything();
    configurator->saveNetworkConfig(network);
    const std::string saved = readFile(projectPath);

    // The temporary file cannot be created: the save fails with code 87 and changes nothing.
    fs::create_directories(root / "Config" / "project.qvprj.tmp");
    try {
        configurator->saveNetworkConfig({});
        ADD_FAILURE() << "the save did not fail";
    } catch (const Configurator::Exception& e) {
        EXPECT_EQ(e.code, 87);
    }
    EXPECT_EQ(readFile(projectPath), saved);
    // The failed save must not show in what the configurator returns either: it is still the old
    // network and not the empty one.
    EXPECT_EQ(configurator->getNetworkConfig(), network);
}

TEST_F(ConfiguratorTest, FallbackThatCannotWriteLeavesItsError)
{
    // "Config" is a plain file, so neither configuration file can be created.
    writeFile(root / "placeholder", "");
    // With a plain file in the folder's place, creating anything below it fails.
    fs::rename(root / "placeholder", root / "Config");
    auto configurator = make();
    // Defaults alone are not enough for a missing file: when they cannot be written, the caller
    // gets an exception. The project below behaves the same way.
    EXPECT_ANY_THROW(configurator->getWebServerSettings());
    EXPECT_ANY_THROW(configurator->getNetworkConfig());
}
