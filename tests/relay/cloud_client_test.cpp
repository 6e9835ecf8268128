/*
 * Tests the relay's cloud-side helpers. It checks how a claim answer is read into no job, a Job,
 * or an error text; how base URLs and paths are joined; how the slug, device and worker names are
 * derived; and where the credential is found.
 */
#include "relay/cloud_client.hpp"
#include "tests/support/temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

// Outcomes are compared by prefix, so error cases need only their opening words. Unknown fields
// are ignored, but duplicate keys, wrong types and a null readOnly are errors. A missing database
// shows as an empty field, and readOnly defaults to false.
TEST(CloudClient, ClaimAnswerReader) {
  struct Case {
    const char* body;
    const char* outcome; // "none", "job:<id>:<sql>:<db>:<readOnly>" or the start of the failure
  };
  const Case cases[] = {
      {"{}", "none"},
      {R"({"job":null,"other":[1,{"a":2}]})", "none"},
      {R"({"job":{"jobId":"j1","sql":"SELECT 1"}})", "job:j1:SELECT 1::0"},
      {R"({"job":{"jobId":"j2","sql":"x","database":"db","readOnly":true,"extra":1}})",
       "job:j2:x:db:1"},
      {R"({"job":{"jobId":"j1"}})", "missing field `sql`"},
      {R"({"job":{"sql":"x"}})", "missing field `jobId`"},
      {R"({"job":{"jobId":1,"sql":"x"}})", "invalid type: number, expected a string"},
      {R"({"job":{"jobId":"a","sql":"x","readOnly":null}})", "invalid type: null, expected a"},
      {R"({"job":{"jobId":"a","sql":"x","readOnly":"yes"}})", "invalid type: string, expected a"},
      {R"({"job":{"jobId":"a","jobId":"b","sql":"x"}})", "duplicate field `jobId`"},
      {R"({"job":null,"job":null})", "duplicate field `job`"},
      {R"({"job":[]})", "invalid type: sequence, expected struct Job"},
      {"[]", "invalid type: sequence, expected struct ClaimResponse"},
      {"", "[json.exception.parse_error"},
      {"nicht json", "[json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The result has three states: an error, success with no job, or success with a Job.
    const auto r = parse_claim_response(c.body);
    std::string got;
    if (!r) {
      got = r.error();
    } else if (!r->has_value()) {
      got = "none";
    } else {
      const Job& j = **r;
      got = "job:" + j.job_id + ":" + j.sql + ":" + j.database + ":" + (j.read_only ? "1" : "0");
    }
    EXPECT_THAT(got, testing::StartsWith(c.outcome));
  }
}

// endpoint trims only slashes from the end of the base, so a trailing space stays. job_slug
// lower-cases the name, turns each space, punctuation mark or non-ASCII character into one dash,
// and falls back to "mandant" when no letter or digit is left.
TEST(CloudClient, EndpointAndIdentity) {
  EXPECT_EQ(endpoint("https://x/api///", "/p"), "https://x/api/p");
  EXPECT_EQ(endpoint("https://x/api/ ", "/p"), "https://x/api/ /p");
  EXPECT_EQ(endpoint("", "/p"), "/p");
  EXPECT_EQ(job_slug("Müller & Söhne GmbH"), "m-ller---s-hne-gmbh");
  EXPECT_EQ(slug_chars("Ä1"), "-1");
  for (const char* name : {"   ", "ÄÖÜ", "---", ""}) {
    EXPECT_EQ(job_slug(name), "mandant") << name;
  }
  TempHome home;
  home.set_env("COMPUTERNAME", std::nullopt);
  home.set_env("HOSTNAME", std::nullopt);
  // With neither variable set, the device is "unbekannt" and the worker id appends the process id
  // to it.
  EXPECT_EQ(device_name(), "unbekannt");
  EXPECT_EQ(worker_id(), "unbekannt-" + std::to_string(::getpid()));
  home.set_env("HOSTNAME", "");
  EXPECT_EQ(device_name(), ""); // used as found
  // COMPUTERNAME takes precedence over HOSTNAME.
  home.set_env("COMPUTERNAME", "BUERO-PC");
  EXPECT_EQ(device_name(), "BUERO-PC");
}

// The environment variable wins unless it is blank. Otherwise the file's first line is used, with
// surrounding spaces trimmed. With neither, the credential is empty.
TEST(CloudClient, CredentialFromEnvironmentOrFile) {
  TempHome home;
  EXPECT_EQ(cloud_credential(), "");
  home.write_file(home.settings_dir() / "cloud_key", "  geheim-1 \nzweite Zeile\n");
  EXPECT_EQ(cloud_credential(), "geheim-1");
  home.set_env("ZELVOAI_CLOUD_KEY", "   ");
  EXPECT_EQ(cloud_credential(), "geheim-1");
  home.set_env("ZELVOAI_CLOUD_KEY", "aus-der-umgebung");
  EXPECT_EQ(cloud_credential(), "aus-der-umgebung");
}
