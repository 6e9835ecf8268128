#pragma once
// The sample JTL-Wawi-like database: schema, deterministic rows and stored procedures.
//
// Tables (SQL Server types declared in the SQLite schema; text columns compare without regard
// to case, as under SQL Server's default collation):
//   tKunde        150 customers; kKunde 1 is Jürgen Müller, Müller Gartenbau GmbH, Köln;
//                 kKunde 7 is Pat O'Neil, Düsseldorf.
//   tArtikel      200 articles; kArtikel 1 is ART-10001 "T-Shirt Größe M", 19.90 net.
//   tBestellung   300 orders.
//   tBestellPos   one to four positions per order (k_sample_positions rows).
//   tLieferschein one delivery note per order that is not "Offen" or "Storniert"
//                 (k_sample_delivery_notes rows).
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sample_sql {

inline constexpr std::size_t k_sample_customers = 150;
inline constexpr std::size_t k_sample_articles = 200;
inline constexpr std::size_t k_sample_orders = 300;
extern const std::size_t k_sample_positions;
extern const std::size_t k_sample_delivery_notes;

// The whole database as SQLite statements (CREATE TABLE …; INSERT …), the same text every time.
// The schema uses the collation tsql_ci and the CHECK function tsql_fits (sqlite_functions.hpp),
// which the backend registers on every connection.
const std::string& sample_database_sql();

// A stored procedure of the sample database. Its statements are SQLite text that names the
// parameters as @name; EXEC binds the arguments to them.
struct SampleProcedure {
  std::string_view name;
  std::vector<std::pair<std::string_view, std::string_view>> params; // "@kArtikel", "INT"
  std::vector<std::string_view> statements;
};

// dbo.spLagerKorrektur @kArtikel, @nMenge: stock correction, two UPDATEs (two row counts).
// dbo.spBestellungVersenden @kBestellung: marks an order and its delivery notes as shipped.
// dbo.spKundeSuchen @cSuche: customers whose name, company or town contains the text.
const std::vector<SampleProcedure>& sample_procedures();

} // namespace sample_sql
