// The activity page: in live mode the table fills from the debug-log feed, newest last.
var logIndex = 0;
// The feed carries markup characters as entities: back to plain text, set as text (never markup).
function plain(text) {
  if (typeof text !== 'string') return text;
  return text.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"')
             .replace(/&apos;/g, "'").replace(/&amp;/g, '&');
}
function addLogRow(entry) {
  var row = $('<tr>');
  row.append($('<td>').text(plain(entry.time)));
  row.append($('<td>').text(plain(entry.mod)));
  row.append($('<td>').text(plain(entry.msg)));
  $('#log_tbody').append(row);
}
function pollLog() {
  $.getJSON('json/logs/debug?index=' + logIndex)
    .done(function (doc) {
      for (var i = 0; i < doc.log.length; ++i) addLogRow(doc.log[i]);
      var rows = $('#log_tbody tr');
      if (rows.length > 2000) rows.slice(0, rows.length - 2000).remove();
      if (doc.log.length) $('#log_tbody').scrollTop($('#log_tbody')[0].scrollHeight);
      logIndex = doc.count;
      $('body').attr('data-log-count', logIndex);
    })
    .always(function () { setTimeout(pollLog, 1000); });
}
function initPage(mode) {
  if (mode == 'live') pollLog();
  else {
    var mark = window.location.hash;
    if (mark && $(mark).length) $(mark)[0].scrollIntoView();
  }
}
