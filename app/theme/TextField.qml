// Every text field of the app is the theme's input field.
InputField {
}
