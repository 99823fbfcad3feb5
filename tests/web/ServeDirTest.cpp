/*
 * Checks how Mongoose::httpServeDir answers static file requests: content types, HEAD, redirects,
 * error statuses and the refusal to leave the root folder. Before each test the fixture builds a
 * real folder tree, with a web root beside files that must stay unreachable and symbolic links
 * between the two. Most tests go through serve(), which passes a request straight to the handler
 * on a FakeConnection and splits the collected bytes into a Result. It also looks for the outside
 * text in those bytes, so a leak fails the test whatever the status. The last test calls the
 * handler itself because it varies the root path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/web/FakeConnection.h"
#include "web/mongoose/Connection.h"

namespace {

namespace fs = std::filesystem;
using qvtest::FakeConnection;
using qvtest::takeReply;

// Must not occur in any file under the root, or serve() would report a leak for a legitimate
// reply.
const std::string kSecret = "the secret outside the root";

class ServeDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and test name keep tests that run in parallel processes out of each
        // other's tree.
        base = fs::temp_directory_path() / ("qv_serve_dir_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers of a killed run would make create_symlink below throw, since it does not
        // replace an existing link.
        fs::remove_all(base);
        root = base / "www";
        fs::create_directories(root / "sub");
        fs::create_directories(root / "empty");
        fs::create_directories(base / "outside");
        write(base / "secret.txt", kSecret);
        write(base / "outside" / "secret.txt", kSecret);
        write(root / "index.html", "<p>home</p>");
        write(root / "sub" / "index.html", "<p>sub</p>");
        write(root / "empty" / "note.txt", "listed nowhere");
        write(root / "style.css", "p{}");
        write(root / "app.js", "1;");
        write(root / "data.json", "{}");
        // The explicit length keeps the NUL and the byte after it; without it the string would end
        // after four bytes.
        write(root / "logo.png", std::string("\x89PNG\0\x01", 6));
        write(root / "icon.svg", "<svg/>");
        write(root / "favicon.ico", "ico");
        write(root / "readme.txt", "read me");
        write(root / "font.woff2", "wOF2");
        write(root / "PAGE.HTML", "upper");
        write(root / "noextension", "raw");
        write(root / "with space.txt", "spaced");
        write(root / "100%.txt", "percent");
        fs::create_symlink(base / "secret.txt", root / "out");
        fs::create_symlink(base / "outside", root / "outdir");
        fs::create_symlink(root / "readme.txt", root / "inlink");
        // Points at the parent of the root, so /sub/up/www/ leads back inside while
        // /sub/up/secret.txt ends outside.
        fs::create_directory_symlink(base, root / "sub" / "up");
    }

    // remove_all deletes links without following them, so the link from sub/up back to base causes
    // no loop.
    void TearDown() override { fs::remove_all(base); }

    // The temporary stream closes at the end of the statement, so the contents are on disk before
    // a request reads them. The parent folder must already exist.
    static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

    // A header the reply lacks leaves its field empty, so an absent header and an empty one look
    // the same here.
    struct Result {
        int status = 0;
        std::string contentType;
        std::string contentLength;
        std::string location;
        std::string body;
        std::string rest;  // whatever followed the one reply
    };

    Result serve(const std::string& method, const std::string& uri, const std::string& query = "")
    {
        Mongoose::HttpMessage hm;
        hm.method = method;
        hm.uri = uri;
        hm.query = query;
        FakeConnection c(1);
        Mongoose::httpServeDir(c, hm, Mongoose::HttpServeOpts{root.string()});
        // Searches the raw bytes, headers included, and has to run before takeReply takes the
        // reply out of c.sent.
        EXPECT_EQ(c.sent.find(kSecret), std::string::npos) << method << " " << uri;
        Result r;
        // A HEAD reply announces a length but carries no body, so the parser must be told not to
        // expect those bytes.
        const auto reply = takeReply(c.sent, method == "HEAD");
        if (!reply) {
            ADD_FAILURE() << method << " " << uri << ": no complete reply in «" << c.sent << "»";
            // The status stays 0, which matches no expected status.
            return r;
        }
        r.status = reply->status;
        if (const auto* v = reply->header("Content-Type"))
            r.contentType = *v;
        if (const auto* v = reply->header("Content-Length"))
            r.contentLength = *v;
        if (const auto* v = reply->header("Location"))
            r.location = *v;
        r.body = reply->body;
        // Read after takeReply, so a second reply or stray bytes show up here; callers expect it
        // empty.
        r.rest = c.sent;
        return r;
    }

    fs::path base;
    fs::path root;
};

TEST_F(ServeDirTest, FilesWithTheirContentTypes)
{
    struct Case {
        std::string uri;
        std::string body;
        std::string type;
    };
    const std::vector<Case> cases = {
        {"/", "<p>home</p>", "text/html; charset=utf-8"},
        {"/index.html", "<p>home</p>", "text/html; charset=utf-8"},
        {"/sub/", "<p>sub</p>", "text/html; charset=utf-8"},
        {"/sub/index.html", "<p>sub</p>", "text/html; charset=utf-8"},
        {"/style.css", "p{}", "text/css; charset=utf-8"},
        {"/app.js", "1;", "text/javascript; charset=utf-8"},
        {"/data.json", "{}", "application/json"},
        {"/logo.png", std::string("\x89PNG\0\x01", 6), "image/png"},
        {"/icon.svg", "<svg/>", "image/svg+xml"},
        {"/favicon.ico", "ico", "image/x-icon"},
        {"/readme.txt", "read me", "text/plain; charset=utf-8"},
        {"/font.woff2", "wOF2", "font/woff2"},
        {"/PAGE.HTML", "upper", "text/html; charset=utf-8"},
        {"/noextension", "raw", "application/octet-stream"},
        {"/with%20space.txt", "spaced", "text/plain; charset=utf-8"},
        {"/100%25.txt", "percent", "text/plain; charset=utf-8"},
        {"/%72eadme.txt", "read me", "text/plain; charset=utf-8"},
        {"//readme.txt", "read me", "text/plain; charset=utf-8"},
        {"/./readme.txt", "read me", "text/plain; charset=utf-8"},
        // A link that stays inside the root is followed.
        {"/inlink", "read me", "application/octet-stream"},
        // So is one that leads out and back in: where the file really is decides.
        {"/sub/up/www/index.html", "<p>home</p>", "text/html; charset=utf-8"},
    };
    for (const Case& c : cases) {
        // The method is matched without regard to case, so both spellings must give the same
        // reply.
        for (const std::string method : {"GET", "get"}) {
            const Result r = serve(method, c.uri);
            EXPECT_EQ(r.status, 200) << method << " " << c.uri;
            EXPECT_EQ(r.body, c.body) << method << " " << c.uri;
            EXPECT_EQ(r.contentType, c.type) << method << " " << c.uri;
            // The length counts bytes, NUL included: 6 for logo.png, 3 for style.css.
            EXPECT_EQ(r.contentLength, std::to_string(c.body.size())) << method << " " << c.uri;
            EXPECT_EQ(r.rest, "") << method << " " << c.uri;
        }
    }
}

TEST_F(ServeDirTest, HeadAnnouncesTheFileWithoutSendingIt)
{
    Result r = serve("HEAD", "/style.css");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "text/css; charset=utf-8");
    EXPECT_EQ(r.contentLength, "3");
    EXPECT_EQ(r.rest, "");
    r = serve("HEAD", "/missing");
    EXPECT_EQ(r.status, 404);
    // An error reply to HEAD must omit its body too; one sent anyway would be left over here.
    EXPECT_EQ(r.rest, "");
}

TEST_F(ServeDirTest, MissingFilesFoldersAndOtherMethods)
{
    struct Case {
        std::string method;
        std::string uri;
        int status;
    };
    // A path that treats a file as a folder, such as /readme.txt/x, counts as missing and is not
    // redirected to the file.
    const std::vector<Case> cases = {
        {"GET", "/missing", 404},
        {"GET", "/missing/", 404},
        {"GET", "/index.html/", 404},
        {"GET", "/readme.txt/x", 404},
        // A folder without index.html is not listed.
        {"GET", "/empty/", 404},
        {"POST", "/index.html", 405},
        {"DELETE", "/index.html", 405},
    };
    for (const Case& c : cases) {
        const Result r = serve(c.method, c.uri);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.uri;
        // note.txt is the one file in /empty/, so its name in a body would mean the folder was
        // listed.
        EXPECT_EQ(r.body.find("note.txt"), std::string::npos) << c.method << " " << c.uri;
        EXPECT_EQ(r.rest, "") << c.method << " " << c.uri;
    }

    // A folder without its slash is redirected, so that the page's relative links resolve.
    Result r = serve("GET", "/sub", "a=1");
    EXPECT_EQ(r.status, 301);
    // The query is carried over behind the added slash; without one, as for /empty below, no
    // question mark appears.
    EXPECT_EQ(r.location, "/sub/?a=1");
    EXPECT_EQ(r.body, "");
    r = serve("GET", "/empty");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.location, "/empty/");
    // The target is rebuilt from the path as checked: never a protocol-relative "//host/".
    fs::create_directories(root / "evil.example" / "x y");
    // The empty and "." segments are dropped and %20 is decoded to find the folder "x y", then the
    // space is encoded again for Location. The folder has to exist, because a missing one gives
    // 404 instead of a redirect.
    r = serve("GET", "//evil.example/./x%20y");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.location, "/evil.example/x%20y/");
}

TEST_F(ServeDirTest, NothingOutsideTheRoot)
{
    struct Case {
        std::string uri;
        int status;
    };
    // 400 means the path is refused for its text alone, before it matters what exists:
    // /sub/../index.html would stay inside the root and is still refused, as is an encoded
    // separator without dots. 404 is for well-formed paths whose links end outside. The entry
    // built with length 16 carries a raw NUL: 11 characters, the NUL, then 4 more.
    const std::vector<Case> cases = {
        {"/../secret.txt", 400},
        {"/sub/../../secret.txt", 400},
        {"/sub/../index.html", 400},
        {"/..", 400},
        {"/%2e%2e/secret.txt", 400},
        {"/%2E%2E/secret.txt", 400},
        {"/.%2e/secret.txt", 400},
        {"/sub/%2e%2e/%2e%2e/secret.txt", 400},
        {"/a%2fb", 400},
        {"/..%2fsecret.txt", 400},
        {"/..%2Fsecret.txt", 400},
        {"/a%5cb", 400},
        {"/..%5csecret.txt", 400},
        {"/..\\secret.txt", 400},
        {"/index.html%00.txt", 400},
        {"/%00", 400},
        {std::string("/index.html\0.txt", 16), 400},
        {"/%zz", 400},
        {"/%2", 400},
        {"/%", 400},
        {"secret.txt", 400},
        {"", 400},
        // Links that lead out of the root are not followed.
        {"/out", 404},
        {"/outdir/secret.txt", 404},
        {"/outdir/", 404},
        {"/sub/up/secret.txt", 404},
    };
    for (const Case& c : cases) {
        const Result r = serve("GET", c.uri);
        EXPECT_EQ(r.status, c.status) << c.uri;
        EXPECT_EQ(r.rest, "") << c.uri;
    }
}

TEST_F(ServeDirTest, RootGivenWithARelativePathOrATrailingSlash)
{
    // Both spellings name the same folder, so the check that a file lies inside the root must not
    // depend on how the root was written.
    for (const std::string& given : {root.string() + "/", (root / "." ).string()}) {
        Mongoose::HttpMessage hm;
        hm.method = "GET";
        hm.uri = "/readme.txt";
        FakeConnection c(1);
        Mongoose::httpServeDir(c, hm, Mongoose::HttpServeOpts{given});
        const auto reply = takeReply(c.sent);
        ASSERT_TRUE(reply) << given;
        EXPECT_EQ(reply->status, 200) << given;
        EXPECT_EQ(reply->body, "read me") << given;
    }
    // The working directory belongs to the whole process, so it is saved here and put back before
    // the assertions; a failing ASSERT returns at once and would otherwise leave later tests in a
    // folder that TearDown deletes.
    const fs::path cwd = fs::current_path();
    fs::current_path(base);
    Mongoose::HttpMessage hm;
    hm.method = "GET";
    hm.uri = "/readme.txt";
    FakeConnection c(1);
    // Resolves to base/www only while base is the working directory, so the call must come before
    // the restore.
    Mongoose::httpServeDir(c, hm, Mongoose::HttpServeOpts{"./www"});
    fs::current_path(cwd);
    const auto reply = takeReply(c.sent);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "read me");
}

}  // namespace
