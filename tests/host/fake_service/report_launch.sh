# Reports how it was launched, then announces its address.
echo "argv=$BLS_FAKE_NODE_ARGS"
echo "cwd=$(pwd -P)"
echo "env HOST=$HOST PORT=$PORT BLS_BACKEND_DB=$BLS_BACKEND_DB BLS_PARENT_WATCH=$BLS_PARENT_WATCH inherited=$BLS_TEST_INHERITED"
echo "HOST entries=$(env | grep -c '^HOST=')"
for fd in 0 1 2; do
  if [ -p "/proc/$$/fd/$fd" ]; then echo "fd $fd pipe"; else echo "fd $fd not a pipe"; fi
done
if [ -e "/proc/$$/fd/$BLS_TEST_OPEN_FD" ]; then echo "fd $BLS_TEST_OPEN_FD inherited"; else echo "fd $BLS_TEST_OPEN_FD closed"; fi
# The token itself must never reach the log: only whether it is the one the test expects.
if [ -z "${BLS_SERVICE_TOKEN+set}" ]; then echo "token unset"
elif [ "$BLS_SERVICE_TOKEN" = "$BLS_TEST_EXPECTED_TOKEN" ]; then echo "token matches"
else echo "token differs"; fi
echo "dev origin=${BLS_DEV_ORIGIN-unset}"
echo "BLS_BACKEND_URL=http://127.0.0.1:$$"
while read -r _; do :; done
