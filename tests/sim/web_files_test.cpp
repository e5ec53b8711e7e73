#include "sim/web_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "sim/hikoon_sim.h"
#include "sim_client.h"
#include "support/scoped_cookie_file.h"

namespace norta::sim {
namespace {

namespace fs = std::filesystem;

// A web root "site" inside a temporary folder, with a secret file beside it and links that
// lead out of it.
struct Site {
  Site() {
    fs::create_directories(folder.path() / "site" / "css");
    fs::create_directories(folder.path() / "site" / "sub");
    folder.write("site/index.html", "<!doctype html><title>demo</title>");
    folder.write("site/app.js", "export {};");
    folder.write("site/css/a b+c.css", "body{}");
    folder.write("site/.hidden", "hidden");
    folder.write("secret.txt", "secret");
    fs::create_symlink(folder.path() / "secret.txt", folder.path() / "site" / "leak.txt");
    fs::create_directory_symlink(folder.path(), folder.path() / "site" / "up");
    root = web_root_folder(folder.path() / "site");
  }

  test::TempDir folder;
  fs::path root;
};

TEST(WebFiles, ServesOnlyRegularFilesInsideTheRoot) {
  const Site site;
  struct Case {
    std::string_view name;
    std::string_view target;
    std::string_view file;  // relative to the root; empty: not served
  };
  const Case cases[] = {
      {"root is the index", "/", "index.html"},
      {"plain file", "/app.js", "app.js"},
      {"query ignored", "/app.js?v=3#x", "app.js"},
      {"percent-decoded, plus kept", "/css/a%20b+c.css", "css/a b+c.css"},
      {"doubled slashes", "//css//a%20b+c.css", "css/a b+c.css"},
      {"folder with trailing slash has no index", "/sub/", ""},
      {"folder without slash", "/css", ""},
      {"missing file", "/nothing.js", ""},
      {"parent step", "/../secret.txt", ""},
      {"parent step inside", "/css/../../secret.txt", ""},
      {"encoded parent step", "/%2e%2e/secret.txt", ""},
      {"encoded slash", "/..%2fsecret.txt", ""},
      {"encoded backslash", "/..%5csecret.txt", ""},
      {"backslash", "/..\\secret.txt", ""},
      {"dot segment", "/./app.js", ""},
      {"hidden file", "/.hidden", ""},
      {"encoded NUL", "/app.js%00.html", ""},
      {"broken escape", "/app%2.js", ""},
      {"absolute path in the target", "/%2Fetc%2Fpasswd", ""},
      {"absolute form", "http://127.0.0.1/app.js", ""},
      {"asterisk form", "*", ""},
      {"link to a file outside", "/leak.txt", ""},
      {"link to a folder outside", "/up/secret.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<fs::path> file = resolve_web_file(site.root, c.target);
    if (c.file.empty()) {
      EXPECT_FALSE(file) << *file;
    } else {
      ASSERT_TRUE(file);
      EXPECT_EQ(*file, site.root / c.file);
    }
  }
}

TEST(WebFiles, RefusesARootThatIsNoFolder) {
  const Site site;
  EXPECT_ANY_THROW(web_root_folder(site.root / "index.html"));
  EXPECT_ANY_THROW(web_root_folder(site.root / "missing"));
}

TEST(WebFiles, SimulatorServesTheRootOnItsOwnListener) {
  const Site site;
  SimOptions options;
  options.web_root = path_to_utf8(site.root);
  HikoonSim sim(options);
  ASSERT_FALSE(sim.web_url().empty());
  ASSERT_NE(sim.web_url(), sim.base_url());
  const auto port =
      static_cast<std::uint16_t>(std::stoi(sim.web_url().substr(sim.web_url().rfind(':') + 1)));

  test::SimClient client(port);
  const test::Reply page = client.send("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html><title>demo</title>");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(page.header("Content-Security-Policy")->find("connect-src 'self' http://127.0.0.1:*"),
            std::string::npos);
  // The same connection goes on; a target that climbs out is not found.
  EXPECT_EQ(client.send("GET", "/app.js").header("Content-Type"), "text/javascript; charset=utf-8");
  const test::Reply escape = client.send("GET", "/../secret.txt");
  EXPECT_EQ(escape.status, 404);
  EXPECT_EQ(escape.body.find("secret"), std::string::npos);
  EXPECT_EQ(client.send("POST", "/", {}, "x").status, 405);

  // Hikoon's routes stay on their own listener and the web listener is not recorded.
  EXPECT_EQ(test::fetch(port, "GET", "/legal/index").status, 404);
  EXPECT_TRUE(sim.requests().empty());
}

}  // namespace
}  // namespace norta::sim
