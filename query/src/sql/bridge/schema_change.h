#pragma once
// DROP TABLE and ALTER TABLE over a storage connection. Both take effect at once, outside
// any transaction of the connection.
//
// DROP TABLE [IF EXISTS] a, b, ...: every listed table loses its definition, its stored
// rows (deleted together in one store transaction) and its row-id counter, so a table
// created again under the name starts empty. Without IF EXISTS a name without a
// definition fails the statement (TableNotFound) before anything is dropped; with it,
// such names are skipped.
//
// ALTER TABLE applies its operations in order to a copy of the definition; the first one
// that fails ends the statement and nothing changes. Then every stored row is rewritten
// to the new layout before the definition changes, so rows stay readable: an added column
// is NULL, a dropped column's values are gone, SET DATA TYPE converts each value as INSERT
// converts it (a value that does not convert fails with Type), SET NOT NULL refuses
// existing NULLs (Constraint), RENAME TO moves the rows to keys of the new name.
// Texts: InvalidArgument "Column '{}' already exists in table '{}'", "Column '{}' not
// found in table '{}'", "Table '{}' already exists", "Table name too long: {} bytes
// (maximum 43)"; NotImplemented "ADD/DROP CONSTRAINT not yet implemented";
// TableNotFound with the table name. The table named in a text is the copy's current name.
//
// Thread safety: as the connection: one statement at a time.

#include "query/src/sql/ast.h"
#include "query/src/sql/bridge/sql_bridge.h"
#include "query/src/sql/bridge/sql_connection.h"

namespace brivak::query::sql {

// Success, or the failure with nothing dropped.
SqlResult execute_drop_table(SqlConnection& connection, const Statement::DropTable& drop);
// Success, or the failure with nothing changed.
SqlResult execute_alter_table(SqlConnection& connection, const Statement::AlterTable& alter);

}  // namespace brivak::query::sql
