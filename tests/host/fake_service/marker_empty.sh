# A marker with nothing after it.
echo "BLS_BACKEND_URL="
while read -r _; do :; done
