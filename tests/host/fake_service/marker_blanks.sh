# White space around the address, which the host must not keep.
printf 'BLS_BACKEND_URL=  \t http://127.0.0.1:9002 \t \n'
while read -r _; do :; done
