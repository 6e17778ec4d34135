document.querySelectorAll('.toggle').forEach(function (section) {
  var button = section.querySelector('button.switch');
  var flicker = section.querySelector('input.flicker');
  var timer = null;
  function flip() {
    var showingB = section.classList.toggle('show-b');
    button.textContent = showingB ? button.dataset.showA : button.dataset.showB;
  }
  button.addEventListener('click', flip);
  section.querySelectorAll('.pair').forEach(function (pair) {
    pair.addEventListener('click', flip);
  });
  flicker.addEventListener('change', function () {
    if (flicker.checked) {
      timer = setInterval(flip, 1000);
    } else {
      clearInterval(timer);
      timer = null;
    }
  });
});
