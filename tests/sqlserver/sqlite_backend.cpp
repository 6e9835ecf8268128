/*
 * Answers T-SQL batches from SQLite files: make_sqlite_backend checks the database names, creates
 * or fills one file per database (in a temporary folder when no path is given), and hands them to
 * SqliteBackend, which opens one SqliteSession per client session, case-insensitively by name. A
 * session tokenizes and splits each batch, has tsql::translate turn every statement into a Plan,
 * and runs it by kind until the first failure, collecting result sets, row counts and errors as
 * items. SQLite's error messages are rewritten as the SQL Server errors a client expects, and
 * result values are converted to their wire form only after the whole result has been read. A file
 * that cannot be opened yields an UnavailableSession that reports the failure on every batch.
 */
#include "tests/sqlserver/sqlite_backend.hpp"

#include "common/text.hpp"
#include "tests/sqlserver/sample_data.hpp"
#include "tests/sqlserver/sqlite_functions.hpp"
#include "tests/sqlserver/tsql_translate.hpp"
#include "tests/sqlserver/tsql_values.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <system_error>

namespace sample_sql {
namespace {

using tsql::Outcome;
using tsql::Plan;
using tsql::StatementKind;
using tsql::Token;
using Items = std::vector<BatchItem>;

// Lets a statement wait up to 5 s for another connection's lock before SQLITE_BUSY, which
// sqlite_error turns into 1222.
constexpr int k_busy_timeout_ms = 5000;
// No batch runs for ever (a runaway recursive CTE, say); well above the bridge's 60 s limit.
constexpr std::chrono::seconds k_batch_limit{120};
// The progress handler runs every 10000 virtual-machine steps, so the batch deadline is checked
// that often.
constexpr int k_progress_steps = 10000;
// A result set is held whole before it is sent; this bounds its memory (about 1 GiB).
constexpr std::size_t k_max_values = 16'000'000;

// sqlite3_close_v2 postpones the close until all statements are finalized, so Db may be destroyed
// while a Stmt is still alive.
struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
struct FinalizeStmt {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// Compares only ASCII letters without case; any other byte must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  return text::ascii_lower(a) == text::ascii_lower(b);
}

// SQL Server's catalogue as far as the bridge and AI assistants read it, per connection (TEMP),
// computed from SQLite's own schema. Everything lives in the one schema dbo.
constexpr std::string_view k_catalogue_views = R"sql(
CREATE TEMP VIEW "sys.schemas" AS
  SELECT 'dbo' COLLATE tsql_ci AS name, 1 AS schema_id, 1 AS principal_id
  UNION ALL SELECT 'guest', 2, 2
  UNION ALL SELECT 'INFORMATION_SCHEMA', 3, 3
  UNION ALL SELECT 'sys', 4, 4;
CREATE TEMP VIEW "sys.tables" AS
  SELECT m.name COLLATE tsql_ci AS name, m.rowid AS object_id, 1 AS schema_id, 'U' AS type,
         'USER_TABLE' AS type_desc, 0 AS is_ms_shipped
  FROM main.sqlite_schema m WHERE m.type = 'table' AND substr(m.name, 1, 7) <> 'sqlite_';
CREATE TEMP VIEW "sys.views" AS
  SELECT m.name COLLATE tsql_ci AS name, m.rowid AS object_id, 1 AS schema_id, 'V' AS type,
         'VIEW' AS type_desc, 0 AS is_ms_shipped
  FROM main.sqlite_schema m WHERE m.type = 'view';
CREATE TEMP VIEW "sys.objects" AS
  SELECT name, object_id, schema_id, type, type_desc, is_ms_shipped, 0 AS parent_object_id
  FROM "sys.tables"
  UNION ALL SELECT name, object_id, schema_id, type, type_desc, is_ms_shipped, 0 FROM "sys.views";
CREATE TEMP VIEW "sys.partitions" AS
  SELECT t.object_id AS partition_id, t.object_id AS object_id, 1 AS index_id,
         1 AS partition_number, tsql_table_rows(t.name) AS "rows"
  FROM "sys.tables" t;
CREATE TEMP VIEW "INFORMATION_SCHEMA.TABLES" AS
  SELECT db_name() AS TABLE_CATALOG, 'dbo' AS TABLE_SCHEMA, m.name COLLATE tsql_ci AS TABLE_NAME,
         CASE m.type WHEN 'view' THEN 'VIEW' ELSE 'BASE TABLE' END AS TABLE_TYPE
  FROM main.sqlite_schema m
  WHERE m.type IN ('table', 'view') AND substr(m.name, 1, 7) <> 'sqlite_';
CREATE TEMP VIEW "INFORMATION_SCHEMA.COLUMNS" AS
  SELECT db_name() AS TABLE_CATALOG, 'dbo' AS TABLE_SCHEMA, m.name COLLATE tsql_ci AS TABLE_NAME,
         c.name COLLATE tsql_ci AS COLUMN_NAME, c.cid + 1 AS ORDINAL_POSITION,
         c.dflt_value AS COLUMN_DEFAULT,
         CASE WHEN c."notnull" OR c.pk > 0 THEN 'NO' ELSE 'YES' END AS IS_NULLABLE,
         tsql_type_info(c.type, 'DATA_TYPE') AS DATA_TYPE,
         tsql_type_info(c.type, 'CHARACTER_MAXIMUM_LENGTH') AS CHARACTER_MAXIMUM_LENGTH,
         tsql_type_info(c.type, 'NUMERIC_PRECISION') AS NUMERIC_PRECISION,
         tsql_type_info(c.type, 'NUMERIC_SCALE') AS NUMERIC_SCALE,
         tsql_type_info(c.type, 'DATETIME_PRECISION') AS DATETIME_PRECISION
  FROM main.sqlite_schema m JOIN pragma_table_info(m.name, 'main') c
  WHERE m.type IN ('table', 'view') AND substr(m.name, 1, 7) <> 'sqlite_';
CREATE TEMP VIEW "INFORMATION_SCHEMA.TABLE_CONSTRAINTS" AS
  SELECT db_name() AS CONSTRAINT_CATALOG, 'dbo' AS CONSTRAINT_SCHEMA,
         ('PK_' || m.name) COLLATE tsql_ci AS CONSTRAINT_NAME, db_name() AS TABLE_CATALOG,
         'dbo' AS TABLE_SCHEMA, m.name COLLATE tsql_ci AS TABLE_NAME,
         'PRIMARY KEY' AS CONSTRAINT_TYPE, 'NO' AS IS_DEFERRABLE, 'NO' AS INITIALLY_DEFERRED
  FROM main.sqlite_schema m
  WHERE m.type = 'table' AND substr(m.name, 1, 7) <> 'sqlite_'
    AND EXISTS (SELECT 1 FROM pragma_table_info(m.name, 'main') c WHERE c.pk > 0);
CREATE TEMP VIEW "INFORMATION_SCHEMA.KEY_COLUMN_USAGE" AS
  SELECT db_name() AS CONSTRAINT_CATALOG, 'dbo' AS CONSTRAINT_SCHEMA,
         ('PK_' || m.name) COLLATE tsql_ci AS CONSTRAINT_NAME, db_name() AS TABLE_CATALOG,
         'dbo' AS TABLE_SCHEMA, m.name COLLATE tsql_ci AS TABLE_NAME,
         c.name COLLATE tsql_ci AS COLUMN_NAME, c.pk AS ORDINAL_POSITION
  FROM main.sqlite_schema m JOIN pragma_table_info(m.name, 'main') c
  WHERE m.type = 'table' AND substr(m.name, 1, 7) <> 'sqlite_' AND c.pk > 0;
)sql";

// Runs one or more statements; SQLite's own message from sqlite3_exec is preferred and must be
// freed with sqlite3_free.
Result<void> exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return fail(text);
  }
  return {};
}

// `facts` must outlive the returned connection, because the registered T-SQL functions keep the
// pointer.
Result<Db> open_db(const std::filesystem::path& path, SessionFacts* facts) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // The handle is owned at once, since sqlite3_open_v2 can hand back a handle even when it fails.
  Db db(raw);
  if (rc != SQLITE_OK) {
    return fail(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  // Extended codes are what let sqlite_error tell a primary key from other unique violations and
  // spot foreign-key failures.
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, k_busy_timeout_ms);
  // "name" is always a name, never a string: no column that does not exist reads as its name.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  // Defensive mode keeps statements from writing the schema directly and damaging the file.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (register_tsql_functions(raw, facts) != SQLITE_OK) {
    return fail(sqlite3_errmsg(raw));
  }
  // Foreign keys are enforced per connection in SQLite, so every connection turns them on here.
  if (auto set = exec(raw, "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;"); !set) {
    return fail(set.error());
  }
  return db;
}

// Fills a file that holds no table yet; a file with tables is used as it is.
Result<void> prepare_file(const std::filesystem::path& path) {
  // Declared before db, so it outlives the connection the functions were registered on.
  SessionFacts facts;
  auto db = open_db(path, &facts);
  if (!db) {
    return fail(db.error());
  }
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db->get(), "SELECT count(*) FROM sqlite_schema WHERE type = 'table'", -1, &raw,
                     nullptr);
  Stmt count(raw);
  // A failed prepare leaves count null, which this check catches along with a failed step.
  if (count == nullptr || sqlite3_step(count.get()) != SQLITE_ROW) {
    return fail(sqlite3_errmsg(db->get()));
  }
  const int tables = sqlite3_column_int(count.get(), 0);
  count.reset(); // ends the read, which the journal mode change below must not be inside
  // A file that already has tables is used as it is, even when it is not the sample database.
  if (tables > 0) {
    return {};
  }
  // WAL is stored in the file, so every later connection to it uses WAL too.
  if (auto wal = exec(db->get(), "PRAGMA journal_mode = WAL"); !wal) {
    return fail(wal.error());
  }
  // The whole sample goes in as one transaction; on failure the rollback leaves the file without
  // tables, so the next start fills it again.
  if (auto filled = exec(db->get(), "BEGIN;\n" + sample_database_sql() + "COMMIT;"); !filled) {
    (void)exec(db->get(), "ROLLBACK");
    return fail(filled.error());
  }
  return {};
}

// Maps SQLite's storage class of column i to a Value; text is copied by its byte count, so
// embedded zero bytes survive, and SQLITE_NULL falls to the default.
Value stored_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
  case SQLITE_INTEGER:
    return int64_t{sqlite3_column_int64(st, i)};
  case SQLITE_FLOAT:
    return sqlite3_column_double(st, i);
  case SQLITE_TEXT:
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                       static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
  case SQLITE_BLOB: {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
    return Bytes(p, p + sqlite3_column_bytes(st, i));
  }
  default:
    return Null{};
  }
}

// Binds v at the 1-based `index`; a bool goes in as 0 or 1, a DateTime as the text
// tsql::stored_datetime produces for the column's type and scale, and a NULL Value as NULL.
void bind_value(sqlite3_stmt* st, int index, const Value& v, const Column& column) {
  if (const auto* i = std::get_if<int64_t>(&v)) {
    sqlite3_bind_int64(st, index, *i);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    sqlite3_bind_int(st, index, *b ? 1 : 0);
  } else if (const auto* d = std::get_if<double>(&v)) {
    sqlite3_bind_double(st, index, *d);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    sqlite3_bind_text(st, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
  } else if (const auto* bytes = std::get_if<Bytes>(&v)) {
    if (bytes->empty()) {
      sqlite3_bind_zeroblob(st, index, 0); // a null pointer would bind NULL
    } else {
      sqlite3_bind_blob(st, index, bytes->data(), static_cast<int>(bytes->size()),
                        SQLITE_TRANSIENT);
    }
  } else if (const auto* t = std::get_if<DateTime>(&v)) {
    const std::string text = tsql::stored_datetime(*t, column.type, column.scale);
    sqlite3_bind_text(st, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(st, index);
  }
}

// The types whose columns hold text, used to fill the context's text columns.
bool is_character(SqlType t) {
  return t == SqlType::char_ || t == SqlType::varchar || t == SqlType::varchar_max ||
         t == SqlType::nchar || t == SqlType::nvarchar || t == SqlType::nvarchar_max ||
         t == SqlType::text || t == SqlType::ntext;
}

// The type of a column that SQLite declares nothing for, from the values it holds.
Column type_from_values(const std::vector<std::vector<Value>>& rows, int i) {
  // Finds which storage classes the column holds and the range of its integers. For example 1 and
  // 3000000000 give bigint, 1 and "a" give nvarchar, a blob next to numbers gives nvarchar, and a
  // column of NULLs gives int.
  bool text = false, real = false, blob = false, integer = false;
  int64_t low = 0, high = 0;
  for (const auto& row : rows) {
    const Value& v = row[static_cast<std::size_t>(i)];
    if (const auto* n = std::get_if<int64_t>(&v)) {
      // The first integer sets both bounds; later ones only widen them.
      low = integer ? std::min(low, *n) : *n;
      high = integer ? std::max(high, *n) : *n;
      integer = true;
    }
    real = real || std::holds_alternative<double>(v);
    text = text || std::holds_alternative<std::string>(v);
    blob = blob || std::holds_alternative<Bytes>(v);
  }
  Column c;
  // Text wins over everything, and a blob mixed with numbers also falls back to text.
  if (text || (blob && (integer || real))) {
    c.type = SqlType::nvarchar;
  } else if (blob) {
    c.type = SqlType::varbinary;
  } else if (real) {
    c.type = SqlType::float_;
  } else if (integer && (low < INT32_MIN || high > INT32_MAX)) {
    c.type = SqlType::bigint;
  } else {
    c.type = SqlType::int_; // NULL only, too
  }
  return c;
}

// What an aggregate over a column of `base` returns, as SQL Server types it.
std::optional<Column> aggregate_type(Column base, const std::string& aggregate) {
  // Only SUM and AVG change a type; any other aggregate keeps base as it is. SUM over smallint
  // gives int, AVG over decimal(10,2) gives decimal(38,6), SUM over smallmoney gives money, and
  // SUM over varchar gives no type at all.
  const SqlType t = base.type;
  const bool small_int = t == SqlType::tinyint || t == SqlType::smallint || t == SqlType::int_;
  if (aggregate == "SUM" || aggregate == "AVG") {
    if (small_int || t == SqlType::bit) {
      base.type = SqlType::int_;
    } else if (t == SqlType::decimal || t == SqlType::numeric) {
      base.precision = 38;
      base.scale = aggregate == "AVG" ? std::max<uint8_t>(base.scale, 6) : base.scale;
    } else if (t == SqlType::smallmoney) {
      base.type = SqlType::money;
    } else if (t == SqlType::real) {
      base.type = SqlType::float_;
    } else if (t != SqlType::bigint && t != SqlType::money && t != SqlType::float_) {
      return std::nullopt;
    }
  }
  return base;
}

// One client session on one SQLite connection; a batch is cut off after k_batch_limit through the
// progress handler, and a transaction count is kept as SQL Server counts nesting.
class SqliteSession final : public BackendSession {
public:
  // The facts live on the heap so their address stays fixed for the connection's functions. The
  // catalogue views are TEMP, so every connection creates its own.
  static Result<std::unique_ptr<BackendSession>> open(const std::filesystem::path& path,
                                                      const std::string& database, int64_t spid) {
    auto facts = std::make_unique<SessionFacts>();
    facts->database = database;
    facts->spid = spid;
    auto db = open_db(path, facts.get());
    if (!db) {
      return fail(db.error());
    }
    if (auto views = exec(db->get(), std::string(k_catalogue_views)); !views) {
      return fail(views.error());
    }
    return std::unique_ptr<BackendSession>(new SqliteSession(std::move(*db), std::move(facts)));
  }

  // Each batch gets a new deadline and a cleared timeout flag; the items come back even after a
  // failure, with the error as the last item.
  BatchOutcome run(std::string_view sql) override {
    m_deadline = std::chrono::steady_clock::now() + k_batch_limit;
    m_timed_out = false;
    BatchOutcome outcome;
    run_batch(sql, outcome.items);
    return outcome;
  }

private:
  // The progress handler keeps `this`, so a session must never move; open only hands it out inside
  // a unique_ptr.
  SqliteSession(Db db, std::unique_ptr<SessionFacts> facts)
      : m_facts(std::move(facts)), m_db(std::move(db)) {
    sqlite3_progress_handler(m_db.get(), k_progress_steps, &SqliteSession::progress, this);
  }

  // Returning 1 interrupts the statement running, so it fails with SQLITE_INTERRUPT, which
  // sqlite_error reports as the batch limit.
  static int progress(void* self) {
    auto* session = static_cast<SqliteSession*>(self);
    if (std::chrono::steady_clock::now() > session->m_deadline) {
      session->m_timed_out = true;
      return 1;
    }
    return 0;
  }

  sqlite3* db() const { return m_db.get(); }

  // Runs every statement of a batch until one fails; false when an error item ended it.
  bool run_batch(std::string_view sql, Items& items) {
    // A batch that does not tokenize yields its single error item and runs nothing.
    auto tokens = tsql::tokenize(sql);
    if (!tokens) {
      items.emplace_back(tokens.error());
      return false;
    }
    // The context is read once before the first statement, so columns created earlier in the same
    // batch are not in it.
    const tsql::Context context = schema_context();
    for (const std::vector<Token>& statement : tsql::split_statements(*tokens)) {
      // The first failing statement ends the batch; the statements after it never run.
      if (!execute(statement, context, items)) {
        return false;
      }
    }
    return true;
  }

  bool execute(const std::vector<Token>& statement, const tsql::Context& context, Items& items) {
    // A failed statement can make SQLite end the transaction by itself; autocommit then being on
    // shows the count is stale.
    if (m_facts->trancount > 0 && sqlite3_get_autocommit(db()) != 0) {
      m_facts->trancount = 0; // SQLite rolled the transaction back by itself
    }
    auto plan = tsql::translate(statement, context);
    if (!plan) {
      items.emplace_back(plan.error());
      return false;
    }
    // Kept for the "Incorrect syntax near" message when SQLite reports input that stops short.
    m_last_token = statement.empty() ? "" : statement.back().text;
    switch (plan->kind) {
    case StatementKind::no_op:
      return true;
    case StatementKind::begin_tran:
    case StatementKind::commit_tran:
    case StatementKind::rollback_tran:
      return transaction(*plan, items);
    case StatementKind::if_then:
      return run_if(*plan, context, items);
    case StatementKind::exec:
      return run_exec(*plan, items);
    case StatementKind::query:
      return run_query(*plan, items);
    case StatementKind::select_into:
      return run_select_into(*plan, items);
    case StatementKind::modify:
      return run_statements(*plan, items, true);
    case StatementKind::schema:
    case StatementKind::truncate:
      return run_statements(*plan, items, false);
    }
    // Reached only by a kind not listed above, which counts as done.
    return true;
  }

  // Always returns false, so callers can end with `return failed(...)`.
  bool failed(Items& items, ServerError e) {
    items.emplace_back(std::move(e));
    return false;
  }

  // ---- Schema facts -------------------------------------------------------------------------

  // Declared type of every column name in the database; names whose tables disagree on the
  // type are left out.
  std::map<std::string, std::string> column_types() const {
    // Maps each lower-cased column name to its declared type. If two tables declare a name with
    // types whose normalized text differs, for instance INT and BIGINT, the name is dropped. A
    // first type that does not parse is never marked ambiguous.
    std::map<std::string, std::string> types;
    std::set<std::string> ambiguous;
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db(),
                       "SELECT c.name, c.type FROM main.sqlite_schema m "
                       "JOIN pragma_table_info(m.name, 'main') c WHERE m.type = 'table'",
                       -1, &raw, nullptr);
    const Stmt st(raw);
    while (st != nullptr && sqlite3_step(st.get()) == SQLITE_ROW) {
      const std::string name =
          text::ascii_lower(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0)));
      const char* type = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 1));
      const std::string declared = type != nullptr ? type : "";
      const auto [it, inserted] = types.emplace(name, declared);
      if (!inserted && tsql::parse_type(it->second).has_value() &&
          tsql::type_text(*tsql::parse_type(it->second)) !=
              (tsql::parse_type(declared) ? tsql::type_text(*tsql::parse_type(declared)) : "")) {
        ambiguous.insert(name);
      }
    }
    for (const std::string& name : ambiguous) {
      types.erase(name);
    }
    // The catalogue's views declare no types; sys.partitions.rows is a bigint in SQL Server.
    types.emplace("rows", "BIGINT");
    return types;
  }

  // Only character and datetime, smalldatetime and datetime2 columns enter the context; date, time
  // and datetimeoffset are in neither set.
  tsql::Context schema_context() const {
    tsql::Context context;
    context.database = m_facts->database;
    for (const auto& [name, type] : column_types()) {
      const auto c = tsql::parse_type(type);
      if (c && is_character(c->type)) {
        context.text_columns.insert(name);
      } else if (c && (c->type == SqlType::datetime || c->type == SqlType::smalldatetime ||
                       c->type == SqlType::datetime2)) {
        context.datetime_columns.insert(name);
      }
    }
    return context;
  }

  // ---- Errors -------------------------------------------------------------------------------

  // SQLite's last error as SQL Server would have reported it.
  ServerError sqlite_error(const Plan& plan, std::string_view verb) const {
    // Matches SQLite's last message against its known forms and builds the SQL Server number,
    // severity and text; `verb` picks the wording for DROP, UPDATE and DELETE, and the last resort
    // is 50000 with SQLite's own message.
    const std::string msg = sqlite3_errmsg(db());
    const int code = sqlite3_extended_errcode(db());
    const std::string& database = m_facts->database;
    auto e = [&](int32_t number, uint8_t severity, std::string text) {
      return tsql::server_error(number, severity, std::move(text), plan.line);
    };
    // Returns the text after `prefix` when the message starts with it.
    auto after = [&](std::string_view prefix) -> std::optional<std::string> {
      if (msg.rfind(prefix, 0) == 0) {
        return msg.substr(prefix.size());
      }
      return std::nullopt;
    };
    // Drops a main. or temp. prefix and gives back the name as the statement spelt it, looked up
    // by its lower-case form.
    auto written = [&](std::string name) {
      for (const char* schema : {"main.", "temp."}) {
        if (name.rfind(schema, 0) == 0) {
          name.erase(0, std::char_traits<char>::length(schema));
        }
      }
      const auto it = plan.written_names.find(text::ascii_lower(name));
      return it != plan.written_names.end() ? it->second : name;
    };
    // "t.col" gives "t"; a name without a dot comes back whole.
    auto table_of = [](const std::string& qualified) {
      return qualified.substr(0, qualified.find('.'));
    };
    auto column_of = [](const std::string& qualified) {
      const std::size_t dot = qualified.rfind('.');
      return dot == std::string::npos ? qualified : qualified.substr(dot + 1);
    };
    // The timeout is checked first; an interrupt would otherwise fall through to the generic 50000
    // with SQLite's message.
    if (m_timed_out || (code & 0xFF) == SQLITE_INTERRUPT) {
      return e(
          50000, 16,
          fmt::format("The sample server stopped the batch after {} s.", k_batch_limit.count()));
    }
    if (const auto r = after(k_error_prefix)) { // raised by a function: "8134:Divide by zero …"
      const std::size_t colon = r->find(':');
      // atoi reads the digits before the colon; without a colon the whole rest becomes the text.
      return e(std::atoi(r->c_str()), 16, colon == std::string::npos ? *r : r->substr(colon + 1));
    }
    if (const auto r = after("no such table: ")) {
      const std::string name = written(*r);
      if (verb == "DROP") {
        return e(3701, 11,
                 "Cannot drop the table '" + name +
                     "', because it does not exist or you do not have permission.");
      }
      return e(208, 16, "Invalid object name '" + name + "'.");
    }
    if (const auto r = after("no such view: ")) {
      return e(3701, 11,
               "Cannot drop the view '" + written(*r) +
                   "', because it does not exist or you do not have permission.");
    }
    if (const auto r = after("no such column: ")) {
      return e(207, 16, "Invalid column name '" + column_of(*r) + "'.");
    }
    if (const auto r = after("ambiguous column name: ")) {
      return e(209, 16, "Ambiguous column name '" + column_of(*r) + "'.");
    }
    // For "UNIQUE constraint failed: t.a" the table is t and the column a; a violated primary key
    // is named PK_t, anything else UQ_t_a.
    if (const auto r = after("UNIQUE constraint failed: ")) {
      const std::string table = written(table_of(*r));
      if (code == SQLITE_CONSTRAINT_PRIMARYKEY) {
        return e(2627, 14,
                 "Violation of PRIMARY KEY constraint 'PK_" + table +
                     "'. Cannot insert duplicate key in object 'dbo." + table + "'.");
      }
      return e(2627, 14,
               "Violation of UNIQUE KEY constraint 'UQ_" + table + "_" + column_of(*r) +
                   "'. Cannot insert duplicate key in object 'dbo." + table + "'.");
    }
    if (const auto r = after("NOT NULL constraint failed: ")) {
      return e(515, 16,
               "Cannot insert the value NULL into column '" + column_of(*r) + "', table '" +
                   database + ".dbo." + written(table_of(*r)) + "'; column does not allow nulls. " +
                   (verb == "UPDATE" ? "UPDATE" : "INSERT") + " fails.");
    }
    // SQLite does not name the table here, so the message names only the statement and the
    // database; a DELETE conflicts with a REFERENCE constraint.
    if (code == SQLITE_CONSTRAINT_FOREIGNKEY) {
      return e(547, 16,
               "The " + std::string(verb) + " statement conflicted with the " +
                   (verb == "DELETE" ? "REFERENCE" : "FOREIGN KEY") +
                   " constraint. The conflict occurred in database \"" + database + "\".");
    }
    if (const auto r = after("CHECK constraint failed: ")) {
      return e(547, 16,
               "The " + std::string(verb) + " statement conflicted with the CHECK constraint \"" +
                   *r + "\". The conflict occurred in database \"" + database + "\".");
    }
    // For `table "tKunde" already exists` the name is what lies between the first space and "
    // already exists", with its quotes removed; an index gets 1913, anything else 2714.
    if (const std::size_t at = msg.find(" already exists"); at != std::string::npos) {
      const std::size_t space = msg.find(' ');
      std::string name = msg.substr(space + 1, at - space - 1);
      name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
      if (msg.rfind("index ", 0) == 0) {
        return e(1913, 16,
                 "The operation failed because an index or statistics with name '" + name +
                     "' already exists.");
      }
      return e(2714, 16,
               "There is already an object named '" + written(name) + "' in the database.");
    }
    if (const auto r = after("duplicate column name: ")) {
      return e(2705, 16,
               "Column names in each table must be unique. Column name '" + *r +
                   "' is specified more than once.");
    }
    // For `near "FROM": syntax error` the word reported is FROM.
    if (const auto r = after("near \""); r && r->find("\": syntax error") != std::string::npos) {
      return e(102, 15,
               "Incorrect syntax near '" + r->substr(0, r->find("\": syntax error")) + "'.");
    }
    // These messages name no token, so the last token of the statement stands in.
    if (msg == "incomplete input" || after("unrecognized token: ")) {
      return e(102, 15, "Incorrect syntax near '" + m_last_token + "'.");
    }
    if (const auto r = after("no such function: ")) {
      return e(195, 15, "'" + *r + "' is not a recognized built-in function name.");
    }
    if ((code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED) {
      return e(1222, 16, "Lock request time out period exceeded.");
    }
    return e(50000, 16, msg);
  }

  // On failure the error is built at once, while sqlite3_errmsg still describes this prepare.
  Outcome<Stmt> prepare(const std::string& sql, const Plan& plan, std::string_view verb) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(raw);
      return tl::unexpected(sqlite_error(plan, verb));
    }
    return Stmt(raw);
  }

  Outcome<void> exec_plain(const std::string& sql, const Plan& plan) {
    if (sqlite3_exec(db(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      return tl::unexpected(sqlite_error(plan, plan.verb));
    }
    return {};
  }

  // ---- Result sets --------------------------------------------------------------------------

  static const tsql::ColumnHint* hint_at(const Plan& plan, int i, int count) {
    // Maps result column i to the plan's hint for it. With a star at position s, hints before s
    // match directly and the star covers count - (hints - 1) columns without a hint. For hints [a,
    // *, b] and 5 columns that is 3 columns: column 0 takes a, columns 1 to 3 none, and column 4
    // takes hints[4 - 3 + 1], which is b.
    const auto& hints = plan.columns;
    const auto at = static_cast<std::size_t>(i);
    if (!plan.star) {
      return at < hints.size() ? &hints[at] : nullptr;
    }
    const std::size_t star = *plan.star;
    if (at < star) {
      return &hints[at];
    }
    // When the star's columns are unknown, or there are more hints than columns, nothing after the
    // star gets a hint.
    if (!plan.columns_known || hints.size() > static_cast<std::size_t>(count) + 1) {
      return nullptr;
    }
    const std::size_t expanded = static_cast<std::size_t>(count) - (hints.size() - 1);
    return at < star + expanded ? nullptr : &hints[at - expanded + 1];
  }

  std::optional<Column>
  hinted_type(const tsql::ColumnHint& hint,
              std::optional<std::map<std::string, std::string>>& types) const {
    // A type written in the hint wins; otherwise the type comes from the named column through the
    // aggregate, or there is none.
    if (!hint.type.empty()) {
      return tsql::parse_type(hint.type);
    }
    if (hint.like_column.empty()) {
      return std::nullopt;
    }
    // The schema query runs at most once per result set, and only when a hint needs it.
    if (!types) {
      types = column_types();
    }
    const auto it = types->find(text::ascii_lower(hint.like_column));
    if (it == types->end()) {
      return std::nullopt;
    }
    const auto base = tsql::parse_type(it->second);
    return base ? aggregate_type(*base, hint.aggregate) : std::nullopt;
  }

  // A column that is not a plain table column has no origin, and is taken as nullable; a NOT NULL
  // or primary-key column is not.
  bool column_nullable(sqlite3_stmt* st, int i) const {
    const char* database = sqlite3_column_database_name(st, i);
    const char* table = sqlite3_column_table_name(st, i);
    const char* origin = sqlite3_column_origin_name(st, i);
    int not_null = 0, primary = 0;
    if (database == nullptr || table == nullptr || origin == nullptr ||
        sqlite3_table_column_metadata(db(), database, table, origin, nullptr, nullptr, &not_null,
                                      &primary, nullptr) != SQLITE_OK) {
      return true;
    }
    return not_null == 0 && primary == 0;
  }

  // Reads a prepared SELECT to its end. `error` is what cut it short: a run-time error of
  // SQLite (a division by zero) or a stored value that does not fit its declared type; the rows
  // before it are kept, as SQL Server sends them before the error.
  void read_result(sqlite3_stmt* st, const Plan& plan, ResultSet& out,
                   std::optional<ServerError>& error) {
    // Takes each column's name from the hint's alias or SQLite, and its type from the declared
    // type, then the hint, then the values read. The rows are kept as stored until all are read,
    // then converted in place.
    const int n = sqlite3_column_count(st);
    std::vector<bool> declared(static_cast<std::size_t>(n), false);
    std::optional<std::map<std::string, std::string>> types;
    out.columns.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const tsql::ColumnHint* hint = hint_at(plan, i, n);
      Column& c = out.columns[static_cast<std::size_t>(i)];
      c.name = hint != nullptr && hint->name ? *hint->name : sqlite3_column_name(st, i);
      std::optional<Column> type;
      // SQLite declares a type only for a direct column reference, and only then is nullability
      // looked up.
      if (const char* decl = sqlite3_column_decltype(st, i)) {
        type = tsql::parse_type(decl);
        c.nullable = column_nullable(st, i);
      }
      if (!type && hint != nullptr) {
        type = hinted_type(*hint, types);
      }
      if (type) {
        type->name = c.name;
        type->nullable = c.nullable;
        c = *type;
        declared[static_cast<std::size_t>(i)] = true;
      }
    }
    // The rows as SQLite stores them first: a column without a declared type takes its type
    // from all of its values. Then each value is converted in place.
    for (;;) {
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        // Stops before the total would pass k_max_values; with 10 columns the 1,600,001st row is
        // refused, and max(n, 1) also counts results with no columns.
        if ((out.rows.size() + 1) * static_cast<std::size_t>(std::max(n, 1)) > k_max_values) {
          error = tsql::server_error(
              50000, 16,
              fmt::format("The sample server holds at most {} values per result set.",
                          k_max_values),
              plan.line);
          // The rows read so far stay and are sent before the error.
          break;
        }
        std::vector<Value>& row = out.rows.emplace_back();
        row.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
          row.push_back(stored_value(st, i));
        }
        continue;
      }
      if (rc != SQLITE_DONE) {
        error = sqlite_error(plan, plan.verb);
      }
      break;
    }
    // A column without a type is typed from the rows actually read, which may stop short at an
    // error.
    for (int i = 0; i < n; ++i) {
      if (!declared[static_cast<std::size_t>(i)]) {
        Column c = type_from_values(out.rows, i);
        c.name = out.columns[static_cast<std::size_t>(i)].name;
        out.columns[static_cast<std::size_t>(i)] = c;
      }
    }
    for (std::size_t r = 0; r < out.rows.size(); ++r) {
      for (std::size_t i = 0; i < out.rows[r].size(); ++i) {
        // On the first value that does not fit, the rows from that row on are dropped and
        // conversion stops, replacing any earlier SQLite error.
        auto converted = tsql::to_wire(out.rows[r][i], out.columns[i]);
        if (!converted) {
          ServerError e = converted.error();
          e.line = plan.line;
          error = std::move(e); // an earlier row than SQLite's own error, if any
          out.rows.resize(r);
          return;
        }
        out.rows[r][i] = std::move(*converted);
      }
    }
  }

  // The result goes out even when it is empty or cut short; when an error cut it, the result is
  // flagged and the error follows as the next item.
  bool run_query(const Plan& plan, Items& items) {
    auto st = prepare(plan.sql.front(), plan, plan.verb);
    if (!st) {
      return failed(items, st.error());
    }
    ResultSet result;
    std::optional<ServerError> error;
    read_result(st->get(), plan, result, error);
    m_facts->rowcount = static_cast<int64_t>(result.rows.size());
    result.error_after_metadata = error.has_value();
    items.emplace_back(std::move(result));
    return !error || failed(items, *error);
  }

  // ---- Other statements ---------------------------------------------------------------------

  // INSERT/UPDATE/DELETE (with a row count) and CREATE/DROP/ALTER/TRUNCATE (without).
  bool run_statements(const Plan& plan, Items& items, bool count) {
    // Adds up the changes of every statement in the plan; row count items are only sent for
    // INSERT, UPDATE and DELETE.
    int64_t changed = 0;
    for (const std::string& sql : plan.sql) {
      auto st = prepare(sql, plan, plan.verb);
      if (!st) {
        return failed(items, st.error());
      }
      int rc = SQLITE_ROW;
      // Steps past any rows a statement returns until it is done.
      while (rc == SQLITE_ROW) {
        rc = sqlite3_step(st->get());
      }
      if (rc != SQLITE_DONE) {
        return failed(items, sqlite_error(plan, plan.verb));
      }
      changed += sqlite3_changes64(db());
    }
    m_facts->rowcount = count ? changed : 0;
    if (count) {
      items.emplace_back(RowCount{static_cast<uint64_t>(changed)});
    }
    return true;
  }

  // Only the outermost BEGIN starts a SQLite transaction. BEGIN, BEGIN, COMMIT leaves the count at
  // 1 and commits nothing; the next COMMIT commits and sets it to 0. A ROLLBACK at any depth rolls
  // back everything.
  bool transaction(const Plan& plan, Items& items) {
    int64_t& count = m_facts->trancount;
    if (plan.kind == StatementKind::begin_tran) {
      if (count == 0) {
        if (auto begun = exec_plain("BEGIN", plan); !begun) {
          return failed(items, begun.error());
        }
      }
      ++count;
      return true;
    }
    const bool commit = plan.kind == StatementKind::commit_tran;
    if (count == 0) {
      // COMMIT or ROLLBACK without a transaction is 3902 or 3903.
      return failed(items,
                    tsql::server_error(commit ? 3902 : 3903, 16,
                                       std::string("The ") + (commit ? "COMMIT" : "ROLLBACK") +
                                           " TRANSACTION request has no corresponding "
                                           "BEGIN TRANSACTION.",
                                       plan.line));
    }
    if (commit && count > 1) {
      --count; // an inner COMMIT only counts down, as in SQL Server
      return true;
    }
    if (auto ended = exec_plain(commit ? "COMMIT" : "ROLLBACK", plan); !ended) {
      return failed(items, ended.error());
    }
    count = 0;
    return true;
  }

  bool run_if(const Plan& plan, const tsql::Context& context, Items& items) {
    // The condition is wrapped in a CASE, so SQLite returns exactly one row holding 1 or 0.
    auto st = prepare("SELECT CASE WHEN (" + plan.condition + ") THEN 1 ELSE 0 END", plan, "IF");
    if (!st) {
      return failed(items, st.error());
    }
    const int rc = sqlite3_step(st->get());
    if (rc != SQLITE_ROW) {
      return failed(items, sqlite_error(plan, "IF"));
    }
    const bool holds = sqlite3_column_int(st->get(), 0) != 0;
    // Finalized before the body runs, so no half-read statement stays open while the body writes.
    st->reset();
    // A false condition succeeds without running the body.
    return !holds || execute(plan.body, context, items);
  }

  // Runs the SELECT, creates the target table from the result's columns and inserts every row. All
  // of it is inside a savepoint, so any failure leaves neither the table nor its rows behind.
  bool run_select_into(const Plan& plan, Items& items) {
    const Plan& p = plan;
    if (auto begun = exec_plain("SAVEPOINT tsql_select_into", p); !begun) {
      return failed(items, begun.error());
    }
    // Rolls back to the savepoint and releases it, then records the error.
    auto undo = [&](ServerError e) {
      (void)exec_plain("ROLLBACK TO tsql_select_into; RELEASE tsql_select_into", p);
      return failed(items, std::move(e));
    };
    auto st = prepare(p.sql.front(), p, "SELECT");
    if (!st) {
      return undo(st.error());
    }
    ResultSet result;
    std::optional<ServerError> error;
    read_result(st->get(), p, result, error);
    st->reset();
    if (error) {
      return undo(*error);
    }
    std::set<std::string> names;
    std::string columns;
    // Each column is copied, so its length can be set without changing the result.
    for (Column c : result.columns) {
      if (c.name.empty()) {
        return undo(tsql::server_error(
            1038, 15,
            "An object or column name is missing or empty. For SELECT INTO statements, verify "
            "each column has a name. For other statements, look for empty alias names. Aliases "
            "defined as \"\" or [] are not allowed. Change the alias to a valid name.",
            p.line));
      }
      // Column names must differ apart from ASCII case.
      if (!names.insert(text::ascii_lower(c.name)).second) {
        return undo(tsql::server_error(2705, 16,
                                       "Column names in each table must be unique. Column name '" +
                                           c.name + "' in table '" + p.target_name +
                                           "' is specified more than once.",
                                       p.line));
      }
      // A length of 0 is replaced by the longest value, at least 1; above 4000 it stays 0 for the
      // max type. The freshly inserted name makes names.size() - 1 the index of this column.
      if ((c.type == SqlType::nvarchar || c.type == SqlType::varchar ||
           c.type == SqlType::varbinary) &&
          c.length == 0) {
        std::size_t longest = 1; // a column typed from its values: as long as the longest
        for (const auto& row : result.rows) {
          const Value& v = row[names.size() - 1];
          if (const auto* s = std::get_if<std::string>(&v)) {
            longest = std::max(longest, s->size());
          } else if (const auto* b = std::get_if<Bytes>(&v)) {
            longest = std::max(longest, b->size());
          }
        }
        c.length = longest > 4000 ? 0 : static_cast<uint32_t>(longest);
      }
      columns += (columns.empty() ? "" : ", ") + checked_column(c.name, tsql::type_text(c), "");
    }
    if (auto created = exec_plain("CREATE TABLE " + p.target + " (" + columns + ")", p); !created) {
      return undo(created.error());
    }
    std::string marks;
    for (std::size_t k = 0; k < result.columns.size(); ++k) {
      marks += k == 0 ? "?" : ", ?";
    }
    auto insert = prepare("INSERT INTO " + p.target + " VALUES (" + marks + ")", p, "INSERT");
    if (!insert) {
      return undo(insert.error());
    }
    for (const auto& row : result.rows) {
      for (std::size_t k = 0; k < row.size(); ++k) {
        bind_value(insert->get(), static_cast<int>(k) + 1, row[k], result.columns[k]);
      }
      if (sqlite3_step(insert->get()) != SQLITE_DONE) {
        return undo(sqlite_error(p, "INSERT"));
      }
      // Resets the statement for the next row; every value is bound again anyway.
      sqlite3_reset(insert->get());
    }
    insert->reset();
    // Releasing merges the work into the enclosing transaction, or commits it when there is none.
    if (auto released = exec_plain("RELEASE tsql_select_into", p); !released) {
      return undo(released.error());
    }
    m_facts->rowcount = static_cast<int64_t>(result.rows.size());
    items.emplace_back(RowCount{result.rows.size()});
    return true;
  }

  // sp_executesql runs its statement text as a nested batch. Any other name is looked up among the
  // sample procedures, and its arguments are matched to the parameters by position or by name,
  // converted, and bound by name into each of its statements.
  bool run_exec(const Plan& plan, Items& items) {
    auto e = [&](int32_t number, std::string text) {
      return failed(items, tsql::server_error(number, 16, std::move(text), plan.line));
    };
    if (same_name(plan.procedure, "sp_executesql")) {
      // What the bridge's writes amount to, should a client send them as a batch.
      if (plan.args.empty()) {
        return e(201, "Procedure or function 'sp_executesql' expects parameter '@statement', "
                      "which was not supplied.");
      }
      const auto* statement = std::get_if<std::string>(&plan.args[0].value);
      if (statement == nullptr) {
        return e(214, "Procedure expects parameter '@statement' of type 'ntext/nchar/nvarchar'.");
      }
      const auto* params =
          plan.args.size() > 1 ? std::get_if<std::string>(&plan.args[1].value) : nullptr;
      // Only a statement, optionally followed by an empty parameter list, is accepted.
      if (plan.args.size() > 2 ||
          (plan.args.size() == 2 && (params == nullptr || !params->empty()))) {
        return failed(items, tsql::unsupported("sp_executesql parameters", plan.line));
      }
      // The nested batch reads a fresh schema context but keeps this batch's deadline.
      return run_batch(*statement, items);
    }
    const auto& procedures = sample_procedures();
    const auto proc = std::find_if(procedures.begin(), procedures.end(), [&](const auto& p) {
      return same_name(p.name, plan.procedure);
    });
    if (plan.procedure.empty() || proc == procedures.end()) {
      return e(2812, "Could not find stored procedure '" + plan.procedure_written + "'.");
    }
    const std::string name(proc->name);
    std::vector<std::optional<Value>> values(proc->params.size());
    // Once a named argument appears, a positional one after it is error 119.
    bool named = false;
    for (std::size_t k = 0; k < plan.args.size(); ++k) {
      const tsql::ProcedureArg& arg = plan.args[k];
      std::size_t slot = k;
      if (arg.name.empty()) {
        if (named) {
          return e(119, fmt::format("Must pass parameter number {} and subsequent parameters as "
                                    "'@name = value'. After the form '@name = value' has been "
                                    "used, all subsequent parameters must be passed in the form "
                                    "'@name = value'.",
                                    k + 1));
        }
        if (k >= values.size()) {
          return e(8144, "Procedure or function " + name + " has too many arguments specified.");
        }
      } else {
        named = true;
        const auto it = std::find_if(proc->params.begin(), proc->params.end(),
                                     [&](const auto& p) { return same_name(p.first, arg.name); });
        if (it == proc->params.end()) {
          return e(8145, arg.name + " is not a parameter for procedure " + name + ".");
        }
        slot = static_cast<std::size_t>(it - proc->params.begin());
        // A slot already filled, by position or by name, means the parameter was given twice.
        if (values[slot]) {
          return e(8143, "Parameter '" + arg.name + "' was supplied multiple times.");
        }
      }
      const auto type = tsql::parse_type(proc->params[slot].second);
      auto converted = tsql::convert_stored(arg.value, *type, std::nullopt);
      if (!converted) {
        ServerError err = converted.error();
        err.line = plan.line;
        return failed(items, err);
      }
      values[slot] = std::move(*converted);
    }
    // Every parameter is required; a missing one is error 201.
    for (std::size_t k = 0; k < values.size(); ++k) {
      if (!values[k]) {
        return e(201, "Procedure or function '" + name + "' expects parameter '" +
                          std::string(proc->params[k].first) + "', which was not supplied.");
      }
    }
    for (const std::string_view statement : proc->statements) {
      const std::string sql(statement);
      // The first word in upper case, used to word the errors of this statement.
      const std::string verb = text::unicode_upper(sql.substr(0, sql.find(' ')));
      auto st = prepare(sql, plan, verb);
      if (!st) {
        return failed(items, st.error());
      }
      for (std::size_t k = 0; k < values.size(); ++k) {
        const std::string param(proc->params[k].first);
        // A parameter that the statement does not use is skipped.
        if (const int index = sqlite3_bind_parameter_index(st->get(), param.c_str()); index > 0) {
          bind_value(st->get(), index, *values[k], Column{});
        }
      }
      // A statement with result columns is read as a result set; any other is stepped once and
      // reports its changes.
      if (sqlite3_column_count(st->get()) > 0) {
        ResultSet result;
        std::optional<ServerError> error;
        read_result(st->get(), plan, result, error);
        m_facts->rowcount = static_cast<int64_t>(result.rows.size());
        result.error_after_metadata = error.has_value();
        items.emplace_back(std::move(result));
        if (error) {
          return failed(items, *error);
        }
        continue;
      }
      if (sqlite3_step(st->get()) != SQLITE_DONE) {
        return failed(items, sqlite_error(plan, verb));
      }
      m_facts->rowcount = sqlite3_changes64(db());
      items.emplace_back(RowCount{static_cast<uint64_t>(m_facts->rowcount)});
    }
    return true;
  }

  // Declared before m_db: the functions of the connection read it until the connection closes.
  std::unique_ptr<SessionFacts> m_facts;
  Db m_db;
  // Set anew by every run and read by the progress handler.
  std::chrono::steady_clock::time_point m_deadline;
  // Set by the progress handler so the interrupt reads as the batch limit.
  bool m_timed_out = false;
  std::string m_last_token; // of the statement running, for "Incorrect syntax near …"
};

// A session on a database file that could not be opened: every batch says so.
class UnavailableSession final : public BackendSession {
public:
  // Sends error 50000 with the reason on every batch; nothing is ever run.
  explicit UnavailableSession(std::string reason) : m_reason(std::move(reason)) {}
  BatchOutcome run(std::string_view) override {
    BatchOutcome outcome;
    outcome.items.emplace_back(
        tsql::server_error(50000, 16, "The sample database could not be opened: " + m_reason));
    return outcome;
  }

private:
  std::string m_reason;
};

struct DatabaseFile {
  std::string name; // as DB_NAME() answers it
  std::filesystem::path path;
};

// Maps database names to files and opens a new SQLite connection for each session; a temporary
// folder made for the files is removed with the backend.
class SqliteBackend final : public Backend {
public:
  SqliteBackend(std::vector<DatabaseFile> databases, std::filesystem::path temp_dir)
      : m_databases(std::move(databases)), m_temp_dir(std::move(temp_dir)) {}

  ~SqliteBackend() override {
    if (!m_temp_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(m_temp_dir, ec);
    }
  }

  // Copies are forbidden, since two copies would remove the same folder.
  SqliteBackend(const SqliteBackend&) = delete;
  SqliteBackend& operator=(const SqliteBackend&) = delete;

  bool has_database(std::string_view name) const override { return find(name) != nullptr; }

  // An unknown database or a file that fails to open still gives a session, one that answers every
  // batch with the error.
  std::unique_ptr<BackendSession> open_session(std::string_view database) override {
    const DatabaseFile* file = find(database);
    if (file == nullptr) {
      return std::make_unique<UnavailableSession>("unknown database '" + std::string(database) +
                                                  "'");
    }
    // The spid counts up atomically, also when the open then fails.
    auto session = SqliteSession::open(file->path, file->name, m_next_spid++);
    if (!session) {
      return std::make_unique<UnavailableSession>(session.error());
    }
    return std::move(*session);
  }

private:
  const DatabaseFile* find(std::string_view name) const {
    const auto it = std::find_if(m_databases.begin(), m_databases.end(),
                                 [&](const DatabaseFile& d) { return same_name(d.name, name); });
    return it == m_databases.end() ? nullptr : &*it;
  }

  std::vector<DatabaseFile> m_databases;
  std::filesystem::path m_temp_dir; // removed with the backend; empty for files of the caller
  // Session numbers start at 51.
  std::atomic<int64_t> m_next_spid{51};
};

// A database name as part of a file name.
std::string file_part(const std::string& name) {
  // Keeps letters, digits, '_' and '-' and replaces every other byte with '_', so "my db.x"
  // becomes "my_db_x".
  std::string out;
  for (const char c : name) {
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    out += plain ? c : '_';
  }
  return out;
}

} // namespace

Result<std::unique_ptr<Backend>> make_sqlite_backend(const std::filesystem::path& file,
                                                     std::vector<std::string> databases) {
  // At least one database is required, and names that differ only in case are refused.
  if (databases.empty()) {
    return fail("Beispieldatenbank: keine Datenbank angegeben");
  }
  for (std::size_t k = 0; k < databases.size(); ++k) {
    for (std::size_t j = 0; j < k; ++j) {
      if (same_name(databases[j], databases[k])) {
        return fail("Beispieldatenbank: Datenbank \"" + databases[k] + "\" doppelt angegeben");
      }
    }
  }
  std::filesystem::path temp_dir;
  std::filesystem::path first = file;
  // Without a file the databases go into a new folder under the temporary directory, or /tmp when
  // none is known; mkdtemp fills in the XXXXXX.
  if (file.empty()) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    std::string pattern =
        ((ec ? std::filesystem::path("/tmp") : base) / "zelvo-sample-db-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return fail("Beispieldatenbank: kein temporärer Ordner (" +
                  std::string(std::strerror(errno)) + ")");
    }
    temp_dir = pattern;
    first = temp_dir / (file_part(databases.front()) + ".sqlite");
  }
  std::vector<DatabaseFile> files;
  for (std::size_t k = 0; k < databases.size(); ++k) {
    std::filesystem::path path = first;
    // Each further database sits next to the first file: with first /d/demo.sqlite, database lager
    // becomes /d/demo.lager.sqlite.
    if (k > 0) {
      path = first.parent_path() /
             (first.stem().string() + "." + file_part(databases[k]) + first.extension().string());
    }
    // Any failure removes a temporary folder made here; files of the caller stay as they are.
    if (auto prepared = prepare_file(path); !prepared) {
      if (!temp_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(temp_dir, ec);
      }
      return fail("Beispieldatenbank " + path.string() + ": " + prepared.error());
    }
    files.push_back({databases[k], path});
  }
  return std::unique_ptr<Backend>(std::make_unique<SqliteBackend>(std::move(files), temp_dir));
}

} // namespace sample_sql
