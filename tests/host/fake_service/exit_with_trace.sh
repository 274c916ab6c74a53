# Ends before announcing with an uncaught error as Node.js prints it.
cat >&2 <<'TRACE'
file:///srv/backend/db.js:12
    throw new SqliteError('file is not a database')
    ^

SqliteError: file is not a database
    at Database.prepare (file:///srv/backend/db.js:12:11) {
  code: 'SQLITE_NOTADB'
}

Node.js v20.19.0
TRACE
exit 1
