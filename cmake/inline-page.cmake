# cmake -DHTML=page.html -DSTYLE=style.css -DSCRIPT=script.js -DOUT=out.html -P inline-page.cmake
# Puts the style sheet and the script into the page, where it names them, so the browser
# gets one document.
file(READ ${HTML} page)
file(READ ${STYLE} style)
file(READ ${SCRIPT} script)
string(REPLACE "/* @style */" "${style}" page "${page}")
string(REPLACE "/* @script */" "${script}" page "${page}")
file(WRITE ${OUT} "${page}")
