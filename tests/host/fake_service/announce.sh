# Announces an address unique to this child on standard output, then runs until stdin closes.
echo "starting pid $$"
echo "BLS_BACKEND_URL=http://127.0.0.1:$$"
while read -r _; do :; done
