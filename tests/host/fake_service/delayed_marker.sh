# Announces its address a moment after it starts, so that callers pile up waiting for it.
sleep 0.3
echo "BLS_BACKEND_URL=http://127.0.0.1:$$"
while read -r _; do :; done
