# Announces an address, then ends by itself.
echo "BLS_BACKEND_URL=http://127.0.0.1:$$"
exit 3
