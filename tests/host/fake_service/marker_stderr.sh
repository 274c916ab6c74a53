# Announces its address on standard error.
echo "BLS_BACKEND_URL=http://127.0.0.1:9001" >&2
while read -r _; do :; done
