# Ends before announcing, the way the service does when it cannot open its database.
echo "info starting" >&2
echo "error cannot open the profile database $BLS_BACKEND_DB: file is not a database" >&2
exit 1
