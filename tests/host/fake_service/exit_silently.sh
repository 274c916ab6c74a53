# Ends before announcing without a word.
exit 5
